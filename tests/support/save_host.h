// A host for fltSave in the tests: its source images live in memory, its
// conversion callbacks hand out their rows as they stand (the pictures are
// already 8-bit), it supplies an optional stamp picture, counts and records
// every callback, and can make any callback fail.
#ifndef TESTS_SAVE_HOST_H
#define TESTS_SAVE_HOST_H

#include <cstdint>
#include <string>
#include <vector>

#include "boundary/host.h"
#include "flic_builder.h"

namespace fx {

struct SaveHost {
    // The image to save, top line first, and its palette (red, green, blue).
    Picture picture;
    Palette palette{};
    // Source bitmap with rowOrder 4: its row 0 is the picture's last line.
    bool lastRowFirst = false;

    // What convertBegin answers, and the flags it leaves in the copy.
    int32_t beginResult = 1;
    bool setFlags = false;
    int32_t flagsAfterBegin = 0;
    // The nth convertGetRow call (1-based; 0 never) answers getRowFailure.
    int64_t failGetRowAt = 0;
    int32_t getRowFailure = 0;
    // A converted bitmap whose width differs from the source's, to see which
    // of the two the filter uses; 0 keeps the picture's.
    int32_t convertedWidth = 0;

    // Counters and what the filter asked for.
    int beginCalls = 0;
    int endCalls = 0;
    int64_t getRowCalls = 0;
    std::vector<int32_t> rowsRequested;
    std::vector<int32_t> flagsSeen; // request flags seen by each convertGetRow
    bool endAddressesMatched = true; // convertEnd got convertBegin's addresses

    SaveHost(const Picture &p, const Palette &pal, bool lastFirst = false);
    ~SaveHost();
    SaveHost(const SaveHost &) = delete;
    SaveHost &operator=(const SaveHost &) = delete;

    // A stamp picture for the request (colours from pal), as a kernel bitmap
    // with storage the host owns; in row order 4 when lastFirst.
    void setStamp(const Picture &stamp, const Palette &pal, bool lastFirst = false);

    // The request for name: format 134, 8 bits, the given request flags and
    // save options. It stays valid while the host lives.
    SaveRequest &request(const std::string &name, int32_t flags = 0, int32_t optionFlags = 0,
                         int32_t page = 0);
    // request(...) then fltSave.
    int32_t save(const std::string &name, int32_t flags = 0, int32_t optionFlags = 0,
                 int32_t page = 0);
    // Appends through fltSave (request flag 4).
    int32_t append(const std::string &name) { return save(name, FLT_SAVE_FLAG_APPEND); }

    // Kernel-side state; public for the callbacks.
    BitmapHandle source{};
    BitmapHandle converted{};
    BitmapHandle stampBitmap{};
    bool haveStamp = false;
    ConversionContext context{};
    std::vector<unsigned char> rowBuffer;
    SaveRequest saveRequest{};
    SaveOptions saveOptions{};
    std::string fileName;
    BitmapHandle **beginConverted = nullptr;
    int32_t *beginFlags = nullptr;
    unsigned char **beginRowBuffer = nullptr;
    ConversionContext **beginContext = nullptr;
};

// The colour table a host hands over for a palette: blue, green, red, then
// a fourth byte the filter ignores (0xFF here).
void colorTableFrom(const Palette &pal, unsigned char *table);

} // namespace fx

#endif
