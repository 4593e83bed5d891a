// BYTE_RUN: every line run-length coded on its own, in one pass with no
// look-ahead beyond the pixel in hand.
#include "encode/encode.h"

#include <stdint.h>

#include "boundary/callbacks.h"

namespace {

constexpr int32_t kMaxPacket = 127;

// The line being coded: packets go straight into the output behind the
// packet-count byte.
struct LineCoder {
    unsigned char *out;
    int32_t length = 1; // the packet-count byte comes first
    uint32_t packets = 0;

    void run(int32_t count, unsigned char value)
    {
        out[length++] = static_cast<unsigned char>(count);
        out[length++] = value;
        packets++;
    }
    void literal(const unsigned char *bytes, int32_t count)
    {
        out[length++] = static_cast<unsigned char>(-count);
        for (int32_t i = 0; i < count; i++)
            out[length++] = bytes[i];
        packets++;
    }
};

} // namespace

int32_t encodeByteRunLine(const unsigned char *line, unsigned char *output, int32_t width,
                          int32_t *outputLength)
{
    if (width <= 0) {
        output[0] = 0;
        *outputLength = 1;
        return ResultOk;
    }
    LineCoder coder{output};
    // The pending literal stretch is always a stretch of the line itself:
    // it ends at the pixel before the one in hand, so only its start is
    // kept. Whenever a run is pending the stretch is empty.
    unsigned char current = line[0];
    int32_t run = 0;
    int32_t literalStart = 0;
    int32_t literalLength = 0;
    for (int32_t x = 0; x < width; x++) {
        const unsigned char p = line[x];
        if (p == current) {
            if (run == 0 && literalLength > 0) {
                // The stretch's last byte is the current value: it starts
                // the run, and the rest of the stretch goes out.
                literalLength--;
                if (literalLength > 0)
                    coder.literal(line + literalStart, literalLength);
                literalLength = 0;
                run = 1;
            }
            if (++run == kMaxPacket) {
                coder.run(kMaxPacket, current);
                run = 0;
            }
        } else {
            if (run == 1) {
                // A single pixel joins the stretch instead of a run of 1.
                literalStart = x - 1;
                literalLength = 1;
            } else if (run >= 2) {
                coder.run(run, current);
            }
            run = 0;
            current = p;
            if (literalLength == 0)
                literalStart = x;
            if (++literalLength == kMaxPacket) {
                coder.literal(line + literalStart, kMaxPacket);
                literalLength = 0;
            }
        }
    }
    if (run > 0)
        coder.run(run, current);
    if (literalLength > 0)
        coder.literal(line + literalStart, literalLength);
    output[0] = static_cast<unsigned char>(coder.packets);
    *outputLength = coder.length;
    return ResultOk;
}

int32_t codeByteRunLines(const LineSource &picture, bool write, int32_t file, uint64_t bound,
                         uint64_t *payload, bool *outgrown)
{
    *payload = 0;
    if (outgrown)
        *outgrown = false;
    const int32_t width = picture.width;
    const int64_t outputSize = int64_t(width) + (int64_t(width) + 2) / 3 + 1;
    if (outputSize > INT32_MAX)
        return ResultNoMemory;
    KernBlock<unsigned char> fetch(lineFetchSize(picture));
    if (!fetch)
        return ResultNoMemory;
    KernBlock<unsigned char> output(static_cast<int32_t>(outputSize));
    if (!output)
        return ResultNoMemory;
    // The host sees this bit in every row fetch.
    if (picture.request)
        picture.request->flags |= FLT_SAVE_FLAG_FETCHING;
    for (int32_t k = 0; k < picture.height; k++) {
        const int32_t result = fetchLine(picture, k, fetch.get());
        if (result != ResultOk)
            return result;
        int32_t length = 0;
        (void)encodeByteRunLine(fetch.get(), output.get(), width, &length);
        *payload += static_cast<uint32_t>(length);
        if (*payload > bound) {
            if (outgrown)
                *outgrown = true;
            return ResultOk;
        }
        if (write && !writeAll(file, output.get(), length))
            return ResultWriteFailed;
    }
    return ResultOk;
}

int32_t writeByteRunChunkBody(SaveRequest *request, ConversionContext *conversionContext,
                              BitmapHandle *convertedBitmap, uint32_t *totalLength, int32_t file)
{
    // The host sees this bit in every row fetch.
    request->flags |= FLT_SAVE_FLAG_FETCHING;
    uint64_t payload = 0;
    const int32_t result =
        codeByteRunLines(pageLines(nullptr, request, conversionContext, convertedBitmap), true,
                         file, UINT64_MAX, &payload, nullptr);
    *totalLength = static_cast<uint32_t>(payload);
    return result;
}
