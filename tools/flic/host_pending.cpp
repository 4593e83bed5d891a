// Stand-ins for the host's saving functions while platform/host does not
// define them yet: the build defines FLIC_HOST_HAS_<NAME> for each one it
// finds there, so these go away one by one as the host grows them. Each
// says that the work is not available in this build; reading the delay is
// the header's field and works as the host's will.
#include <stdio.h>

#include "platform/host/flic_host.h"
#include "platform/kernel/ombrel.h"

namespace {
[[maybe_unused]] const char *const kMissing = " is not available in this build (the host layer lacks it)";
}

#ifndef FLIC_HOST_HAS_hostReadPng
bool hostReadPng(const std::string &path, HostSourceImage *, std::string *error)
{
    *error = "reading " + path + ": PNG input" + kMissing;
    return false;
}
#endif

#ifndef FLIC_HOST_HAS_hostPrepareImages
bool hostPrepareImages(const std::vector<HostSourceImage> &, bool, std::vector<HostImage> *,
                       std::string *error)
{
    *error = std::string("colour reduction") + kMissing;
    return false;
}
#endif

#ifndef FLIC_HOST_HAS_hostSavePage
int32_t hostSavePage(FilterLibrary *, const std::string &, const HostImage &,
                     const HostSaveOptions &)
{
    return ResultBadFormat;
}
#endif

#ifndef FLIC_HOST_HAS_hostReadDelay
bool hostReadDelay(const std::string &path, int32_t *delayMs)
{
    unsigned char header[128];
    int32_t file = kernFileOpen(path.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
    if (file < 0)
        return false;
    const int32_t got = kernFileRead(file, header, sizeof header);
    kernFileClose(file);
    if (got != static_cast<int32_t>(sizeof header))
        return false;
    const uint32_t magic = header[4] | header[5] << 8;
    const uint32_t speed = header[16] | header[17] << 8 | header[18] << 16 |
                           static_cast<uint32_t>(header[19]) << 24;
    if (magic == 0xAF12)
        *delayMs = static_cast<int32_t>(speed > 0x7FFFFFFFu ? 0x7FFFFFFFu : speed);
    else if (magic == 0xAF11) // 1/70 s
        *delayMs = static_cast<int32_t>(static_cast<uint64_t>(speed) * 1000u / 70u);
    else
        return false;
    return true;
}
#endif

#ifndef FLIC_HOST_HAS_hostWriteDelay
bool hostWriteDelay(const std::string &, uint32_t, std::string *error)
{
    *error = std::string("writing the delay") + kMissing;
    return false;
}
#endif

#ifndef FLIC_HOST_HAS_hostWriteGif
int32_t hostWriteGif(HostDocument *, const std::string &, int32_t,
                     const std::function<void(int32_t, int32_t)> &, std::string *error)
{
    *error = std::string("GIF output") + kMissing;
    return ResultWriteFailed;
}
#endif
