// For the cases about file permissions, which root would pass whatever the
// code does: running a check as an ordinary user. Header-only, since it
// reports through GoogleTest, which the fixture library does not link.
#ifndef TESTS_UNPRIVILEGED_H
#define TESTS_UNPRIVILEGED_H

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#if !defined(_WIN32)
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#endif

#include <functional>
#include <string>

namespace fx {

#if !defined(_WIN32)
const uid_t unprivilegedId = 65534;
#endif

// Runs body as a user without root's rights to files. A suite run as root
// (as in CI) forks a child that gives up root for user and group 65534 and
// runs body there: its failures are reported by the child and fail the
// calling test. Run as any other user, body runs in this process. Files
// the child reads or writes must be reachable by that user: see
// shareWithUnprivileged.
inline void asUnprivilegedUser(const std::function<void()> &body)
{
#if defined(_WIN32)
    body();
#else
    if (geteuid() != 0) {
        body();
        return;
    }
    fflush(stdout);
    fflush(stderr);
    const pid_t child = fork();
    ASSERT_GE(child, 0) << "fork failed";
    if (child == 0) {
        int code = 3;
        if (setgroups(0, nullptr) == 0 && setgid(unprivilegedId) == 0 &&
            setuid(unprivilegedId) == 0 && geteuid() == unprivilegedId) {
            // Scratch folders for commands go to /tmp when the suite's own
            // temporary folder is root's.
            const char *tmp = getenv("TMPDIR");
            if (tmp && *tmp && access(tmp, W_OK | X_OK) != 0)
                unsetenv("TMPDIR");
            body();
            code = testing::Test::HasFailure() ? 1 : 0;
        } else {
            fprintf(stderr, "could not give up root\n");
        }
        fflush(stdout);
        fflush(stderr);
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the unprivileged child ended by a signal";
    EXPECT_NE(WEXITSTATUS(status), 3) << "the child could not give up root";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the case failed as user 65534 (see above)";
#endif
}

// Hands path (a file or directory) to the user asUnprivilegedUser runs as,
// when the suite runs as root; a no-op otherwise. False when that fails.
inline bool shareWithUnprivileged(const std::string &path)
{
#if defined(_WIN32)
    (void)path;
    return true;
#else
    return geteuid() != 0 || chown(path.c_str(), unprivilegedId, unprivilegedId) == 0;
#endif
}

} // namespace fx

#endif
