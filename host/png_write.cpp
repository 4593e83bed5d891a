// Pages as 8-bit indexed PNG files, through libspng.
#include "host/files.h"
#include "host/flic_host.h"

#if defined(FLIC_NO_PNG)

// Fails for every page without touching path; the casts only mark the parameters as unused.
bool hostWritePng(const std::string &path, const HostPage &page, int paletteEntries,
                  std::string *error, int compressionLevel)
{
    (void)path;
    (void)page;
    (void)paletteEntries;
    (void)compressionLevel;
    *error = "PNG output not available in this build";
    return false;
}

#else

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <spng.h>

bool hostWritePng(const std::string &path, const HostPage &page, int paletteEntries,
                  std::string *error, int compressionLevel)
{
    if (page.width <= 0 || page.height <= 0) {
        *error = "a picture of " + std::to_string(page.width) + " x " +
                 std::to_string(page.height) + " pixels cannot be stored as PNG";
        return false;
    }
    if (paletteEntries < 1 || paletteEntries > 256)
        paletteEntries = 256;

    // A half-written file is removed, but never a device or a pipe that
    // was written into.
    HostFileStatus st;
    const bool removable = !hostFileStatus(path, &st) || S_ISREG(st.st_mode);
    FILE *file = hostOpenFile(path, "wb");
    if (!file) {
        *error = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    spng_ctx *ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    int rc = ctx ? spng_set_png_file(ctx, file) : SPNG_EMEM;

    struct spng_ihdr ihdr = {};
    ihdr.width = static_cast<uint32_t>(page.width);
    ihdr.height = static_cast<uint32_t>(page.height);
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_INDEXED;
    if (rc == 0)
        rc = spng_set_ihdr(ctx, &ihdr);
    if (rc == 0 && compressionLevel >= 0)
        rc = spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, compressionLevel);

    struct spng_plte plte = {};
    plte.n_entries = static_cast<uint32_t>(paletteEntries);
    for (int i = 0; i < paletteEntries; i++) {
        plte.entries[i].red = page.palette.size() >= 768 ? page.palette[3 * i] : 0;
        plte.entries[i].green = page.palette.size() >= 768 ? page.palette[3 * i + 1] : 0;
        plte.entries[i].blue = page.palette.size() >= 768 ? page.palette[3 * i + 2] : 0;
    }
    if (rc == 0)
        rc = spng_set_plte(ctx, &plte);
    if (rc == 0)
        rc = spng_encode_image(ctx, page.pixels.data(), page.pixels.size(), SPNG_FMT_PNG,
                               SPNG_ENCODE_FINALIZE);
    spng_ctx_free(ctx);
    const int writeErrno = ferror(file) ? errno : 0;
    const bool closed = fclose(file) == 0;
    if (rc != 0 || !closed) {
        const int why = closed ? writeErrno : errno;
        *error = "cannot write " + path +
                 (why ? std::string(": ") + strerror(why)
                      : rc ? std::string(": ") + spng_strerror(rc) : std::string());
        if (removable)
            hostRemoveFile(path);
        return false;
    }
    return true;
}

#endif
