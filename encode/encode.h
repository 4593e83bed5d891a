// Encoders and chunk writers.
#ifndef ENCODE_ENCODE_H
#define ENCODE_ENCODE_H

#include <stdint.h>

#include "flic/header.h"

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

// The last sub-chunk of a frame is never shorter than this: some readers
// want that many bytes of every sub-chunk and refuse the file otherwise.
// A shorter one gets zero bytes behind its data, counted in its size.
constexpr uint32_t MIN_LAST_SUBCHUNK = 10;

inline uint32_t paddedLastSubChunk(uint32_t length)
{
    return length < MIN_LAST_SUBCHUNK ? MIN_LAST_SUBCHUNK : length;
}

// Zero bytes at the current position that bring a last sub-chunk of length
// bytes up to paddedLastSubChunk(length). ResultOk or ResultWriteFailed.
[[nodiscard]] int32_t padLastSubChunk(uint32_t length, int32_t file);
// The same for a sub-chunk at chunkStart whose header already holds its
// size: the pad goes behind it, the size is written again, and size and the
// position end behind the padded sub-chunk. ResultOk, ResultWriteFailed or
// ResultSeekFailed.
[[nodiscard]] int32_t padLastSubChunkAt(uint32_t chunkStart, uint32_t *size, int32_t file);

// Whether a key frame of this width carries its pixels as BYTE_RUN rather
// than FLI_COPY: readers disagree on whether FLI_COPY rows are padded to
// 4 bytes, so raw rows are written only where padding changes nothing.
inline bool keyFrameByteRun(uint32_t width) { return width % 4 != 0; }

// The most the picture sub-chunk of a w x h key frame can take: BYTE_RUN
// lines at their worst, or the FLI_COPY sub-chunk's exact length.
uint64_t pictureChunkBound(uint32_t w, uint32_t h);

// Where the picture of a key frame comes from.
enum class KeyLines {
    Working,  // the state's working bitmap, line k from row k, width bytes
    Page,     // a bitmap's rows in its own row order, bytesPerLine each
    Converted // the host's converted rows, in the source bitmap's row order
};

struct KeyPicture {
    KeyLines lines;
    BitmapHandle *bitmap; // Working and Page
    SaveRequest *request; // Converted (and the fetching flag for Page)
    ConversionContext *conversionContext;
    BitmapHandle *convertedBitmap;
    int32_t width;
    int32_t height;
};

KeyPicture workingPicture(FlicDecodeState *state, uint16_t width, uint16_t height);
// The page bitmap, or the converted rows when there is none.
KeyPicture pagePicture(BitmapHandle *page, SaveRequest *request,
                       ConversionContext *conversionContext, BitmapHandle *convertedBitmap);

// The length of the picture's sub-chunk as a key frame carries it:
// FLI_COPY, or BYTE_RUN measured by coding every line once without writing
// it (pad included). ResultOk, ResultNoMemory or a failing row fetch.
[[nodiscard]] int32_t measurePictureChunk(const KeyPicture &picture, uint64_t *length);

// The picture's sub-chunk at the current position, which measured as
// length bytes: a sub-chunk that comes out another length is
// ResultWriteFailed. Otherwise ResultOk, ResultNoMemory, ResultWriteFailed
// or a failing row fetch.
[[nodiscard]] int32_t writePictureChunk(const KeyPicture &picture, uint32_t length, int32_t file);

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

// Codes one line of width pixels into output (packet count first); the
// encoded length goes to outputLength. Always ResultOk. output must hold
// width + (width + 2) / 3 + 1 bytes.
int32_t encodeByteRunLine(const unsigned char *line, unsigned char *output, int32_t width,
                          int32_t *outputLength);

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
// frame 1's, and its length added to the header's size. page is the bitmap
// the last page's pixels came from, or null when they came from the
// converted rows; header's frames already counts the last page.
[[nodiscard]] int32_t writeRingFrame(SaveRequest *request, FlicDecodeState *state,
                                     ConversionContext *conversionContext,
                                     BitmapHandle *convertedBitmap, BitmapHandle *page,
                                     const FlicHeader *header, int32_t file);
// writeRingFrame for a caller that knows where the last page ends (start,
// which must be off(frames)), without walking the frames to find it.
[[nodiscard]] int32_t writeRingFrameAt(uint32_t start, SaveRequest *request,
                                       FlicDecodeState *state,
                                       ConversionContext *conversionContext,
                                       BitmapHandle *convertedBitmap, BitmapHandle *page,
                                       const FlicHeader *header, int32_t file);
// writeRingFrameAt without the header: the frame is written at start and
// its length given in length, and the header is left as it was, so that a
// caller can count the ring frame in the same header write that counts its
// last page. The position ends behind the frame.
[[nodiscard]] int32_t writeRingChunk(uint32_t start, SaveRequest *request, FlicDecodeState *state,
                                     ConversionContext *conversionContext,
                                     BitmapHandle *convertedBitmap, BitmapHandle *page,
                                     const FlicHeader *header, int32_t file, uint32_t *length);
// writeRingChunk for a state that shows frame 1 already, as a replay of it
// from the start (decodeFramesFromStart) left it: frame 1 is not replayed
// again.
[[nodiscard]] int32_t writeRingChunkShown(uint32_t start, SaveRequest *request,
                                          FlicDecodeState *state,
                                          ConversionContext *conversionContext,
                                          BitmapHandle *convertedBitmap, BitmapHandle *page,
                                          const FlicHeader *header, int32_t file,
                                          uint32_t *length);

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
