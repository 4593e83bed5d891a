// The edit path that every front end calls to change a FLIC file safely:
// the lock (lock.h), the working copy and its commit (working_copy.h), the
// interruptions (interrupts.h), on the system's calls (platform.h).
//
// An edit takes the file's lock, reads the file through lock.name() (a name
// that stays on the locked file), and then either writes it in place
// through the same name (an append, a delay) or runs its work on a copy
// with safeEdit. editFile does all of it in one call.
#ifndef HOST_EDIT_EDIT_H
#define HOST_EDIT_EDIT_H

#include "host/edit/interrupts.h"
#include "host/edit/lock.h"
#include "host/edit/working_copy.h"

namespace hostedit {

enum class EditWay { InPlace, OnCopy };

// Locks path (waiting for another edit when wait says so), runs work on a
// name that stays on the locked file (InPlace) or on a copy of it that then
// replaces the file (OnCopy), and lets go of the lock. A lock refused
// without wait is an error, as is a file that another took the name of
// during the work.
SafeEditResult editFile(const std::string &path, EditWay way, bool wait, const Notice &notice,
                        const Work &work);

} // namespace hostedit

#endif
