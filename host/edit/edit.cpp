#include "host/edit/edit.h"

namespace hostedit {

SafeEditResult editFile(const std::string &path, EditWay way, bool wait, const Notice &notice,
                        const Work &work)
{
    SafeEditResult r;
    EditLock lock;
    if (!lock.take(path, wait, notice, &r.error))
        return r;
    if (way == EditWay::OnCopy)
        return safeEdit(lock, work);
    r.filterResult = work(lock.name());
    if (r.filterResult == 1) {
        r.error = lock.moved();
        r.done = r.error.empty();
    }
    return r;
}

} // namespace hostedit
