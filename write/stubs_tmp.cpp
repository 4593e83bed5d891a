// Placeholders until the save modes land.
#include "write/write.h"

// Answers each call with a fixed failure code, reading no argument and touching no file or bitmap,
// so a caller gets a refusal and its file stays as it was.
int32_t savePage(SaveRequest *) { return ResultBadFormat; }
// ResultWriteFailed rather than ResultBadFormat, since the declaration allows only that failure.
int32_t writeFreshHeader(int32_t, SaveRequest *) { return ResultWriteFailed; }
int32_t saveNewAnimation(SaveRequest *, ConversionContext *, FlicDecodeState *, BitmapHandle *, int32_t)
{
    return ResultBadFormat;
}
int32_t writePageFrame(BitmapHandle *, SaveRequest *, ConversionContext *, BitmapHandle *, BitmapHandle *, int32_t)
{
    return ResultBadFormat;
}
int32_t saveAppendPage(BitmapHandle *, SaveRequest *, FlicHeader *, ConversionContext *, BitmapHandle *, FlicDecodeState *, int32_t)
{
    return ResultBadFormat;
}
