// Working files and interruptions. A working file being written is
// removed when the user interrupts the process (Ctrl-C, a hang-up, kill's
// default signal), which then ends; a SIGKILL cannot be caught and leaves
// it. From the rename that puts a file in place until the caller has
// reported it, an interruption is held: the file is done.
#ifndef HOST_EDIT_INTERRUPTS_H
#define HOST_EDIT_INTERRUPTS_H

#include <string>

namespace hostedit {

// Where several threads write files (export), holdInterrupts makes an
// interruption wait instead: the work asks interruptHeld, stops giving out
// files, lets every thread finish the file it writes, and then calls
// endIfInterrupted, which ends the process by the held signal. A second
// interruption does not wait.
void holdInterrupts();
bool interruptHeld();
void endIfInterrupted();

// The slot that now guards a working file's name, or -1 (none free, or a
// name too long: the file is then only left behind by an interruption).
int guardWorkingFile(const std::string &name);
void releaseWorkingFile(int slot);

// Around making a working file and guarding its name: the calling thread
// takes no interruption in between, and one that another thread takes
// waits until the name is guarded, so that no file is made that an
// interruption would leave behind. Calls do not nest in one thread.
void beginWorkingFile();
void endWorkingFile();

// Around the rename that puts a file in place: interruptions are held from
// beginCommit on. endCommit after an output's commit lets a held
// interruption take effect (unless the writers hold it, as export does);
// after an edit's, the process goes on only to report the edit.
void beginCommit();
void endCommit(bool edit);
// Tests cannot time a signal to the moment of a commit, so the environment
// can: FLIC_TEST_SIGNAL_AT_COMMIT="SIG" makes the process send itself
// signal SIG right after the rename. Read once, when the process starts.
void signalAtCommitForTests();

} // namespace hostedit

#endif
