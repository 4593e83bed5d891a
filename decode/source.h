// Where a pixel or palette decoder takes its payload from: WindowReader
// fetches the payload a window at a time (one kernFileRead for a payload
// that fits the window) and hands the fields out of memory. A decoder gets
// the bytes, and fails at the field, that reading every field with its own
// kernFileRead of exactly the field's size would give: the first field
// that reaches past the end of the file. It reads past the payload's end
// only for a field that the decoder asks for there, and then exactly that
// field, so the file ends at most at the payload's end when the decoder
// stayed inside it and behind the last field consumed when it did not: a
// caller that compares the position with the payload's end sees what the
// field reads would have shown. (A payload of 0 bytes thus reads every
// field on its own.)
#ifndef DECODE_SOURCE_H
#define DECODE_SOURCE_H

#include <stdint.h>
#include <string.h>

#include "boundary/kernel.h"

class WindowReader {
public:
    // buffer holds capacity bytes (at least 1); payload is the number of
    // bytes from the file's position to the end of the payload.
    WindowReader(int32_t file, unsigned char *buffer, uint32_t capacity, uint32_t payload)
        : file_(file), buffer_(buffer), capacity_(capacity), payload_(payload)
    {
    }

    bool read(void *to, uint32_t n)
    {
        if (end_ - next_ >= n) {
            memcpy(to, buffer_ + next_, n);
            next_ += n;
            return true;
        }
        return readSlow(static_cast<unsigned char *>(to), n);
    }
    bool u8(uint8_t *value)
    {
        if (next_ < end_) {
            *value = buffer_[next_++];
            return true;
        }
        return readSlow(value, 1);
    }
    // The bytes the window holds from the next field on, read already: a
    // decoder may parse them in place and then consume what it used.
    const unsigned char *held(uint32_t *count) const
    {
        *count = end_ - next_;
        return buffer_ + next_;
    }
    void consume(uint32_t n) { next_ += n; }

    bool u16(uint16_t *value)
    {
        unsigned char b[2];
        if (!read(b, 2))
            return false;
        *value = static_cast<uint16_t>(b[0] | (b[1] << 8));
        return true;
    }

private:
    bool readSlow(unsigned char *to, uint32_t n)
    {
        // What the window still holds, then the rest: straight into place
        // when it would not fit the window, else through a refill.
        const uint32_t held = end_ - next_;
        memcpy(to, buffer_ + next_, held);
        next_ = end_ = 0;
        to += held;
        n -= held;
        if (ended_)
            return false;
        const uint32_t ahead = payload_;
        if (n >= capacity_ || ahead < n) {
            // A field larger than the window, or one that reaches past the
            // payload's end: exactly the field, as the field reads would.
            const int32_t got = kernFileRead(file_, to, static_cast<int32_t>(n));
            const uint32_t moved = got > 0 ? static_cast<uint32_t>(got) : 0;
            payload_ = payload_ > moved ? payload_ - moved : 0;
            if (moved != n)
                ended_ = true;
            return moved == n;
        }
        const uint32_t want = ahead < capacity_ ? ahead : capacity_;
        const int32_t got = kernFileRead(file_, buffer_, static_cast<int32_t>(want));
        const uint32_t moved = got > 0 ? static_cast<uint32_t>(got) : 0;
        payload_ -= moved;
        end_ = moved;
        // A short read: the file ends there (or the read failed); nothing
        // further is asked of it, as a field read would have failed there.
        if (moved != want)
            ended_ = true;
        if (moved < n) {
            next_ = end_;
            return false;
        }
        memcpy(to, buffer_, n);
        next_ = n;
        return true;
    }

    int32_t file_;
    unsigned char *buffer_;
    uint32_t capacity_;
    uint32_t payload_; // bytes of the payload not yet read from the file
    uint32_t next_ = 0, end_ = 0;
    bool ended_ = false;
};

// The windows the frame walk reads payloads through: storage of the
// decoder call itself (nothing is allocated for them), so a payload larger
// than the window is read a window at a time.
constexpr uint32_t kDecodeWindow = 16 * 1024; // pixel chunks
constexpr uint32_t kPaletteWindow = 1024;     // palette chunks: 772 bytes for 256 colours

#endif
