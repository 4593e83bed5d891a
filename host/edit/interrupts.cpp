#include "host/edit/interrupts.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "host/edit/platform.h"

namespace hostedit {
namespace {

// A slot is free (0), being filled (1), held (2) or taken by the handler
// (3); the handler takes each held slot before it reads the name, so that
// no thread rewrites a name while it is being removed.
constexpr int kWorkingSlots = 64;
constexpr size_t kWorkingName = 4096;
std::atomic<int> gSlotState[kWorkingSlots];
char gSlotName[kWorkingSlots][kWorkingName];

// While threads write files of their own (export), an interruption is held
// (gHeld) and the threads finish their files first; a second one does not
// wait.
std::atomic<bool> gHolding{false};
std::atomic<int> gHeld{0};

// From the rename that puts a file in place until its directory is flushed
// (and, for an edit, until the process ends), an interruption is held,
// every one of them.
std::atomic<int> gCommitting{0};

// Threads between making a working file and guarding its name.
std::atomic<int> gMaking{0};

extern "C" void onInterrupt(int sig)
{
    int none = 0;
    if (gCommitting.load() > 0) {
        gHeld.compare_exchange_strong(none, sig);
        os::catchAgain(sig, onInterrupt);
        return;
    }
    if (gHolding.load() && gHeld.compare_exchange_strong(none, sig))
        return;
    // A thread that is making a working file takes no signal meanwhile, so
    // this runs on another one: the name is guarded in a moment.
    while (gMaking.load() > 0) {
    }
    for (int i = 0; i < kWorkingSlots; i++) {
        int held = 2;
        if (gSlotState[i].compare_exchange_strong(held, 3))
            os::removeInHandler(gSlotName[i]);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void catchInterrupts()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        for (int sig : os::endingSignals())
            os::catchUnlessIgnored(sig, onInterrupt);
    });
}

int readCommitSignal()
{
    const char *sig = getenv("FLIC_TEST_SIGNAL_AT_COMMIT");
    return sig && *sig ? atoi(sig) : 0;
}

const int gCommitSignal = readCommitSignal();

} // namespace

void holdInterrupts()
{
    gHolding.store(true);
    catchInterrupts();
}

bool interruptHeld()
{
    return gHeld.load() != 0;
}

void endIfInterrupted()
{
    const int sig = gHeld.load();
    gHolding.store(false);
    if (sig) {
        signal(sig, SIG_DFL);
        raise(sig);
    }
}

int guardWorkingFile(const std::string &name)
{
    catchInterrupts();
    if (name.size() >= kWorkingName)
        return -1;
    for (int i = 0; i < kWorkingSlots; i++) {
        int expected = 0;
        if (!gSlotState[i].compare_exchange_strong(expected, 1))
            continue;
        memcpy(gSlotName[i], name.c_str(), name.size() + 1);
        gSlotState[i].store(2);
        return i;
    }
    return -1;
}

void beginWorkingFile()
{
    catchInterrupts();
    os::holdEndingSignals();
    gMaking++;
}

void endWorkingFile()
{
    gMaking--;
    os::releaseEndingSignals();
}

void releaseWorkingFile(int slot)
{
    if (slot < 0)
        return;
    int held = 2;
    while (!gSlotState[slot].compare_exchange_strong(held, 0)) {
        // The handler has the slot: the process is ending.
        held = 2;
        std::this_thread::yield();
    }
}

void beginCommit()
{
    gCommitting++;
}

void endCommit(bool edit)
{
    if (edit)
        return;
    if (--gCommitting == 0 && !gHolding.load())
        endIfInterrupted();
}

void signalAtCommitForTests()
{
    if (gCommitSignal)
        raise(gCommitSignal);
}

} // namespace hostedit
