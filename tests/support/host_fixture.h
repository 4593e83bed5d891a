// For the tests of the host toolkit over the real filter. Header-only: the
// tests that use it link the host layer, the fixture library does not.
#ifndef TESTS_HOST_FIXTURE_H
#define TESTS_HOST_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "host/flic_host.h"

namespace fx {

// The filter library beside the test program, loaded once for the program;
// a load that fails fails the test that asked first.
inline FilterLibrary *realFilter()
{
    static FilterLibrary library;
    static bool tried = false;
    if (!tried) {
        tried = true;
        std::string error;
        if (!hostLoadFilter(&library, hostDefaultFilterPath(), &error))
            ADD_FAILURE() << error;
    }
    return &library;
}

} // namespace fx

#endif
