// Placeholders until the encoders land.
#include "encode/encode.h"

// Yields a single zero byte whatever row is passed in, so output needs room for at least one byte.
int32_t encodeByteRunLine(const unsigned char *, unsigned char *output, int32_t, int32_t *outputLength)
{
    output[0] = 0;
    *outputLength = 1;
    return ResultOk;
}
// The length is cleared before the refusal, so a caller reading it after ResultBadFormat finds
// zero.
int32_t writeByteRunChunkBody(SaveRequest *, ConversionContext *, BitmapHandle *, uint32_t *totalLength, int32_t)
{
    *totalLength = 0;
    return ResultBadFormat;
}
int32_t diffLine(uint16_t *, const uint16_t *, int32_t) { return 0; }
int32_t encodeDeltaLine(unsigned char *, const unsigned char *, int32_t, unsigned char *, int32_t *, uint16_t *packetCount)
{
    *packetCount = 0;
    return 0;
}
int32_t writeDeltaChunk(SaveRequest *, ConversionContext *, BitmapHandle *, uint32_t *size, FlicDecodeState *, int32_t, int32_t)
{
    *size = 0;
    return ResultBadFormat;
}
int32_t writeRingFrame(SaveRequest *, FlicDecodeState *, ConversionContext *, BitmapHandle *, BitmapHandle *, const FlicHeader *, int32_t)
{
    return ResultBadFormat;
}
// Succeeds with size zero, the same answer a request without a stamp picture gets; the bitmap is
// left untouched.
int32_t buildStamp(SaveRequest *, BitmapHandle *, uint32_t *chunkSize)
{
    *chunkSize = 0;
    return ResultOk;
}
int32_t writeStampChunk(BitmapHandle *, int32_t) { return ResultBadFormat; }
