// Small helpers shared by the tests: in-memory files, leak checks, paths.
#ifndef TESTS_TEST_UTIL_H
#define TESTS_TEST_UTIL_H

#include <string>
#include <vector>

#include "flic_builder.h"
#include "platform/kernel/ombrel_test.h"

namespace fx {

// Puts bytes into an in-memory file and returns its name ("mem:...").
std::string memFile(const std::string &name, const Bytes &bytes);
Bytes memFileBytes(const std::string &name);

bool sameLive(const KernLiveCounts &a, const KernLiveCounts &b);
KernLiveCounts liveNow();

// The sample folder beside the repository, or "" when it is absent.
std::string samplesDir();
std::vector<std::string> listFiles(const std::string &dir, const std::string &suffix = "");

// A fresh temporary directory for a test.
std::string tempDir();

// Runs a shell command; returns its exit status and captures stdout and
// stderr.
int runCommand(const std::string &command, std::string *out, std::string *err);

} // namespace fx

#endif
