// Encoders and chunk writers.
#ifndef ENCODE_ENCODE_H
#define ENCODE_ENCODE_H

#include <stdint.h>

#include "encode/lines.h"
#include "format/header.h"

// One COLOR_256 packet (skip, count, colours): ResultOk or ResultWriteFailed.
[[nodiscard]] int32_t writeColorChunk(const unsigned char *palette, uint8_t skip, uint8_t count,
                                      int32_t file);

// FLI_COPY lines from bitmap, or from the host's converted rows when bitmap
// is null.
[[nodiscard]] int32_t writeCopyChunkBody(BitmapHandle *bitmap, SaveRequest *request,
                                         ConversionContext *conversionContext,
                                         BitmapHandle *convertedBitmap, int32_t file);

// The host's colour table (blue, green, red, x) as 768 bytes of red,
// green, blue.
void paletteFromTable(const ConversionContext *conversionContext, unsigned char *palette);

// The COLOR_256 sub-chunk of a palette: header, packet count 1, one packet
// of all 256 colours (778 bytes). ResultOk or ResultWriteFailed.
[[nodiscard]] int32_t writeColorSubChunk(const unsigned char *palette, int32_t file);

// ---- Key frames ---------------------------------------------------------

// Every sub-chunk written has an even size: some readers step to an even
// offset behind each sub-chunk, others step by its size, so an odd one
// gets a zero byte behind its data, counted in its size.
inline uint32_t evenSubChunk(uint32_t length) { return length + (length & 1); }
inline uint64_t evenSubChunk(uint64_t length) { return length + (length & 1); }

// The zero byte that brings a sub-chunk of length bytes, written up to the
// current position, to evenSubChunk(length). ResultOk or ResultWriteFailed.
[[nodiscard]] int32_t padSubChunk(uint32_t length, int32_t file);

// The last sub-chunk of a frame is never shorter than this: some readers
// want that many bytes of every sub-chunk and refuse the file otherwise.
// A shorter one gets zero bytes behind its data, counted in its size, as
// does an odd one (evenSubChunk).
constexpr uint32_t MIN_LAST_SUBCHUNK = 10;

inline uint32_t paddedLastSubChunk(uint32_t length)
{
    return length < MIN_LAST_SUBCHUNK ? MIN_LAST_SUBCHUNK : evenSubChunk(length);
}

// Zero bytes at the current position that bring a last sub-chunk of length
// bytes up to paddedLastSubChunk(length). ResultOk or ResultWriteFailed.
[[nodiscard]] int32_t padLastSubChunk(uint32_t length, int32_t file);
// The same for a sub-chunk at chunkStart whose header already holds its
// size: the pad goes behind it, the size is written again, and size and the
// position end behind the padded sub-chunk. ResultOk, ResultWriteFailed or
// ResultSeekFailed.
[[nodiscard]] int32_t padLastSubChunkAt(uint32_t chunkStart, uint32_t *size, int32_t file);

// The widest line BYTE_RUN can code within the 255 packets its count byte
// holds: 255 literals of 127 pixels.
constexpr int32_t BYTE_RUN_MAX_WIDTH = 255 * 127;

// Whether a key frame of this width carries its pixels as BYTE_RUN rather
// than FLI_COPY: always, but for lines too wide for BYTE_RUN's count byte
// and for a picture without columns, whose BYTE_RUN lines a decoder would
// read a packet of each all the same. Some readers decode FLI_COPY only at
// 320 x 200, others not at all.
inline bool keyFrameByteRun(uint32_t width)
{
    return width >= 1 && width <= uint32_t(BYTE_RUN_MAX_WIDTH);
}

// The most the picture sub-chunk of a w x h key frame can take: BYTE_RUN
// lines at their worst, or the FLI_COPY sub-chunk's exact length.
uint64_t pictureChunkBound(uint32_t w, uint32_t h);

// A key frame's picture comes from a LineSource (encode/lines.h).

// The length of the picture's sub-chunk as a key frame carries it:
// FLI_COPY, or BYTE_RUN measured by coding every line once without writing
// it (pad included). ResultOk, ResultNoMemory or a failing row fetch.
[[nodiscard]] int32_t measurePictureChunk(const LineSource &picture, uint64_t *length);

// The picture's sub-chunk at the current position, which measured as
// length bytes: a sub-chunk that comes out another length is
// ResultWriteFailed. Otherwise ResultOk, ResultNoMemory, ResultWriteFailed
// or a failing row fetch.
[[nodiscard]] int32_t writePictureChunk(const LineSource &picture, uint32_t length, int32_t file);

// The length of a key frame of the state's picture (frame header, palette,
// picture). ResultOk or measurePictureChunk's failure.
[[nodiscard]] int32_t measureKeyFrame(FlicDecodeState *state, uint16_t width, uint16_t height,
                                      uint64_t *length);

// A whole key frame (COLOR_256 and the picture) of the state's picture.
[[nodiscard]] int32_t writeKeyFrame(FlicDecodeState *state, uint16_t width, uint16_t height,
                                    int32_t file);
// The same, for a caller that measured it as length bytes (measureKeyFrame);
// a frame that comes out another length is ResultWriteFailed.
[[nodiscard]] int32_t writeMeasuredKeyFrame(FlicDecodeState *state, uint16_t width,
                                            uint16_t height, uint32_t length, int32_t file);

// ---- BYTE_RUN -----------------------------------------------------------

// The size of the output block that encodeByteRunLine needs for a line of
// width pixels: the coded line, at most width + ceil(width / 127) + 1
// bytes, and the coder's scratch behind it (about 9 bytes a pixel).
int64_t byteRunLineBlock(int32_t width);

// Codes one line of width pixels into output (packet count first) as the
// smallest coding within 255 packets (runs and literals of 1 to 127); the
// encoded length goes to outputLength. Always ResultOk. output must hold
// byteRunLineBlock(width) bytes. A line wider than BYTE_RUN_MAX_WIDTH that
// needs more than 255 packets keeps their number modulo 256 in the count.
int32_t encodeByteRunLine(const unsigned char *line, unsigned char *output, int32_t width,
                          int32_t *outputLength);

// Every line of picture coded as BYTE_RUN, in order, and written at the
// current position when write is set; payload receives the coded length.
// With a bound, the coding stops at the first line that takes payload past
// it, which is not written: outgrown (when given) becomes true, and the
// result is ResultOk. ResultOk, ResultNoMemory, ResultWriteFailed or a
// failing line fetch unchanged.
[[nodiscard]] int32_t codeByteRunLines(const LineSource &picture, bool write, int32_t file,
                                       uint64_t bound, uint64_t *payload, bool *outgrown);

// The BYTE_RUN payload of the host's converted image, fetched row by row
// in the source bitmap's row order. totalLength receives the payload's
// length. ResultOk, ResultNoMemory, ResultWriteFailed, or a failing
// convertGetRow result unchanged.
[[nodiscard]] int32_t writeByteRunChunkBody(SaveRequest *request,
                                            ConversionContext *conversionContext,
                                            BitmapHandle *convertedBitmap, uint32_t *totalLength,
                                            int32_t file);

// ---- Deltas -------------------------------------------------------------

// The line coders and the walk behind this are in encode/delta_walk.h.

// A delta sub-chunk (DELTA_FLC or DELTA_FLI, the smaller) of the host's
// converted image against the state's working bitmap, written at the
// current position. size receives the sub-chunk's length. outgrown, when
// given, turns the size check on: it becomes true when the delta grows past
// the raw picture, and the walk stops there (ResultOk, nothing written). ResultOk,
// ResultNoMemory, ResultWriteFailed, or a failing row fetch unchanged.
[[nodiscard]] int32_t writeDeltaChunk(SaveRequest *request, ConversionContext *conversionContext,
                                      BitmapHandle *convertedBitmap, uint32_t *size,
                                      FlicDecodeState *state, bool *outgrown, int32_t file);

// ---- Ring frame ---------------------------------------------------------

// The closing frame behind the last page that turns its picture back into
// frame 1's, and its length added to the header's size. last gives the
// last page's lines (pageLines: the bitmap they were written from, or the
// converted rows) and lastPalette its 768-byte palette; header's frames
// already counts the last page. Working lines are not taken: the working
// bitmap is where frame 1 is replayed.
[[nodiscard]] int32_t writeRingFrame(const LineSource &last, const unsigned char *lastPalette,
                                     FlicDecodeState *state, const FlicHeader *header,
                                     int32_t file);
// writeRingFrame for a caller that knows where the last page ends (start,
// which must be off(frames)), without walking the frames to find it.
[[nodiscard]] int32_t writeRingFrameAt(uint32_t start, const LineSource &last,
                                       const unsigned char *lastPalette, FlicDecodeState *state,
                                       const FlicHeader *header, int32_t file);
// writeRingFrameAt without the header: the frame is written at start and
// its length given in length, and the header is left as it was, so that a
// caller can count the ring frame in the same header write that counts its
// last page. The position ends behind the frame.
[[nodiscard]] int32_t writeRingChunk(uint32_t start, const LineSource &last,
                                     const unsigned char *lastPalette, FlicDecodeState *state,
                                     const FlicHeader *header, int32_t file, uint32_t *length);
// writeRingChunk from frame 1's picture and palette held aside (first: a
// bitmap of the animation's size, as a replay of frame 1 from the start
// left it, and its 768-byte palette): frame 1 is not replayed again, and
// the state is not used for it. last gives page or converted lines, not
// held ones (the walk holds one bitmap aside: first).
[[nodiscard]] int32_t writeRingChunkFrom(uint32_t start, const LineSource &last,
                                         const unsigned char *lastPalette, BitmapHandle *first,
                                         const unsigned char *firstPalette,
                                         FlicDecodeState *state, const FlicHeader *header,
                                         int32_t file, uint32_t *length);

// ---- Frames -------------------------------------------------------------

// The pixels of a frame, its last sub-chunk.
enum class FramePixels {
    Key,     // the picture as a key frame carries it (writePictureChunk)
    ByteRun, // the picture's lines as BYTE_RUN
    Delta    // a delta walk's DELTA_FLC
};

struct DeltaWalk;

// What one frame holds, in this order: the stamp of a new first page, a
// palette sub-chunk (all 256 colours, or one packet of the changed ones),
// the pixels.
struct FrameParts {
    BitmapHandle *stamp;          // a built stamp, or null for none
    const unsigned char *palette; // all 256 colours, or null
    // Without palette: one COLOR_256 packet of colorLength bytes
    // (changedColors), or none when colorLength is 0.
    const unsigned char *colors;
    int32_t colorLength;
    uint16_t colorPackets;
    FramePixels pixels;
    LineSource picture;    // Key and ByteRun
    const DeltaWalk *walk; // Delta; its size check, when on, can outgrow the frame
    uint64_t bound;        // ByteRun: lines whose payload passes it outgrow the frame
    uint64_t within;       // not measured: a frame of this length or more outgrows
};

// No stamp, no palette, Key pixels of no picture, no bound.
FrameParts frameParts();

// The frame of parts, which begins at start. Measured (measured > 0, its
// length from a measure made before its room was): written at the current
// position, which is start, header first (a frame of Key pixels does not
// look at start); a frame that comes out another length is
// ResultWriteFailed. Not measured (0): written at start, its
// header filled in once its length is known, and the position ends behind
// it; when its pixels outgrow it (bound, the walk's size check) or it is
// not shorter than within, outgrown becomes true, the header is left a
// placeholder and the result is ResultOk. length receives the frame's
// length. ResultOk, or the failing step's result.
[[nodiscard]] int32_t writeFrame(const FrameParts &parts, uint32_t start, uint32_t measured,
                                 int32_t file, uint32_t *length, bool *outgrown);

// ---- Postage stamp ------------------------------------------------------

// Copies the request's stamp picture into stamp (a cleared record), fits it
// into 100 x 63 and reduces it to the cube palette; chunkSize receives the
// PSTAMP sub-chunk's length, or 0 without a stamp picture. ResultOk,
// ResultNoMemory, or a failing kernBitmapResize result.
[[nodiscard]] int32_t buildStamp(SaveRequest *request, BitmapHandle *stamp, uint32_t *chunkSize);

// The PSTAMP sub-chunk of a built stamp at the current position. ResultOk,
// ResultWriteFailed, ResultNoMemory or a failing row fetch unchanged.
[[nodiscard]] int32_t writeStampChunk(BitmapHandle *stamp, int32_t file);

#endif
