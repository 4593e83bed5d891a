// flic's edits, new files and outputs go through the host toolkit's edit
// path (host/edit/edit.h: the lock, the working copy and its commit, the
// interruptions); this names its calls for the commands.
#ifndef TOOLS_FLIC_SAFE_EDIT_H
#define TOOLS_FLIC_SAFE_EDIT_H

#include <stdio.h>

#include <string>

#include "host/edit/edit.h"
#include "tools/flic/console.h"

namespace cli {

using hostedit::EditLock;
using hostedit::endIfInterrupted;
using hostedit::holdInterrupts;
using hostedit::interruptHeld;
using hostedit::isStandardOutput;
using hostedit::nameInMessage;
using hostedit::nameTaken;
using hostedit::pathExists;
using hostedit::safeCreate;
using hostedit::safeEdit;
using hostedit::removeOutputLeftovers;
using hostedit::safeOutput;
using hostedit::SafeEditResult;
using hostedit::sameFile;

// What the edit path tells while it works, on standard error as flic's
// own messages.
inline void tellUser(const std::string &message)
{
    print(stderr, "flic: %s\n", message.c_str());
    fflush(stderr);
}

} // namespace cli

#endif
