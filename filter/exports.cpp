// The filter's exports. Each is a thin door to the stage that does its work;
// the export table with its ordinals is filter/flicfilter.def on Windows.
#include "boundary/host.h"
#include "boundary/kernel.h"
#include "format/header.h"
#include "read/read.h"
#include "write/delete.h"
#include "write/save.h"

extern "C" {

FLT_EXPORT int32_t FLT_CALL DllMain(void *module, uint32_t reason, void *reserved)
{
    (void)module;
    (void)reason;
    (void)reserved;
    return 1;
}

// ResultReadFailed for a header shorter than 128 bytes, ResultBadFormat for
// one the filter refuses, else what making the decode state gives.
FLT_EXPORT int32_t FLT_CALL fltInfo(InfoRequest *request)
{
    FlicHeader header;
    int32_t result = readHeader(request->fileHandle, &header);
    if (result != ResultOk)
        return result;
    if (header.magic() != FLIC_MAGIC_FLC && header.magic() != FLIC_MAGIC_FLI)
        return ResultBadFormat;
    result = validateHeader(&header, request);
    if (result != ResultOk)
        return result;
    return createDecodeState(&header, request->context);
}

FLT_EXPORT int32_t FLT_CALL fltLoad(LoadRequest *request)
{
    return loadPage(request);
}

FLT_EXPORT int32_t FLT_CALL fltSave(SaveRequest *request)
{
    return savePage(request);
}

FLT_EXPORT int32_t FLT_CALL fltGetStamp(StampRequest *request)
{
    return getStamp(request);
}

FLT_EXPORT int32_t FLT_CALL fltDeletePage(DeleteRequest *request)
{
    return deletePage(request);
}

FLT_EXPORT int32_t FLT_CALL fltFreeData(FlicDecodeState *state, int32_t extra)
{
    (void)extra;
    if (!state)
        return ResultOk;
    freePicture(state->workingBitmap);
    kernStateFree(state);
    return ResultOk;
}

} // extern "C"
