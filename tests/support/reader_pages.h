// Two more reference readers for the tests, run as separate programs:
// GStreamer's FLIC decoder (gst-launch-1.0 with flxdec), which gives
// colours, and Allegro 4's FLI player (tests/support/allegro_pages.c),
// which gives palette indices and a palette at 6 bits a component.
#ifndef TESTS_READER_PAGES_H
#define TESTS_READER_PAGES_H

#include <string>
#include <vector>

#include "test_util.h"

namespace fx {

// A page as a reader of colours shows it: red, green, blue, row by row.
struct ColourPage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

// Whether gst-launch-1.0 runs and has the flxdec element.
bool haveGstreamer();

// The pages flxdec makes of a file on disk, w x h each. False, with what
// GStreamer says in error, when the pipeline fails or gives a part of a
// page; the whole pages before that are in pages then.
bool gstreamerPages(const std::string &path, int w, int h, std::vector<ColourPage> *pages,
                    std::string *error);

// Whether the Allegro dumper was built (liballegro4 was found).
bool haveAllegro();

// The pages Allegro's player shows of a file on disk, as many as the
// header counts: indices, and palettes of 0..63 components. False, with the
// dumper's message in error, when it fails; the pages before the failing
// one are in pages then.
bool allegroPages(const std::string &path, std::vector<HostPage> *pages, std::string *error);

} // namespace fx

#endif
