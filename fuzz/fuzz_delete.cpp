// Fuzz target: deleting a page. The input is a FLIC file and a control
// byte that chooses the page (0xFF: page 0, 0xFE: page -1, 0xFD: one past
// the last page, 0xFC: 65537, whose low 16 bits are page 1; any other
// value a page of the file). fltDeletePage runs on an in-memory copy, then
// again on a fresh copy with one kernel call failing. Checked besides the
// sanitizers:
// - nothing leaks, with or without the fault;
// - a refused delete leaves the copy as it was, byte for byte;
// - a delete that succeeds leaves one page fewer, every page that loaded
//   before loading after, and the pages the same pictures as before but for
//   the one deleted;
// - a delete whose write failed never reports success, and one that
//   succeeds although a call failed still leaves the file described above.
#include <stdio.h>

#include "fuzz/fuzz_common.h"

namespace {

int32_t requestedPage(uint8_t control, int32_t frames)
{
    switch (control) {
    case 0xFF: return 0;
    case 0xFE: return -1;
    case 0xFD: return frames + 1;
    case 0xFC: return 65537;
    default: return 1 + control % (frames > 0 ? frames : 1);
    }
}

// The page that goes: the low 16 bits as a signed number, brought into
// 1..frames.
int32_t deletedPage(int32_t requested, int32_t frames)
{
    int32_t page = static_cast<int16_t>(requested & 0xFFFF);
    if (page > frames)
        page = frames;
    if (page < 1)
        page = 1;
    return page;
}

int32_t deletePage(const std::string &name, int32_t page)
{
    DeleteRequest request{};
    request.fileName = name.c_str();
    request.pageNumber = page;
    return fltDeletePage(&request);
}

// The file after a successful delete of page `deleted` against the pages
// read before it.
void checkDeleted(const std::string &name, const fuzz::PageSet &before, int32_t deleted,
                  const char *where)
{
    if (before.infoResult != ResultOk)
        return;
    const fuzz::PageSet after = fuzz::readPages(name);
    FUZZ_CHECK(after.infoResult == ResultOk, "%s: the file read before the delete, not after (%d)",
               where, after.infoResult);
    FUZZ_CHECK(after.info.pageCount == before.info.pageCount - 1,
               "%s: %d pages after deleting one of %d", where, after.info.pageCount,
               before.info.pageCount);
    // New page j shows old page j before the deleted one, old page j + 1
    // from there on; it loads when the old page and all before it loaded.
    const int32_t good = before.good();
    const int32_t reach = static_cast<int32_t>(after.pages.size());
    for (int32_t j = 1; j <= after.info.pageCount; j++) {
        const int32_t old = j < deleted ? j : j + 1;
        if (old > static_cast<int32_t>(before.pages.size()) || j > reach)
            break;
        const fuzz::PageDigest &now = after.pages[static_cast<size_t>(j - 1)];
        if (old <= good) {
            FUZZ_CHECK(now.result == ResultOk &&
                           now.digest == before.pages[static_cast<size_t>(old - 1)].digest,
                       "%s: page %d (%d before the delete of page %d) %s", where, j, old, deleted,
                       now.result == ResultOk ? "shows another picture" : "no longer loads");
        } else {
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input;
    if (!fuzz::splitInput(data, size, &input))
        return 0;
    const std::string name = fuzz::putMemFile("fuzz-delete", input.file);
    const fuzz::PageSet before = fuzz::readPages(name);
    fuzz::checkNoLeak("reading before the delete");

    const int32_t frames = fuzz::headerFrames(input.file);
    const int32_t requested = requestedPage(input.control, frames);
    const int32_t deleted = deletedPage(requested, frames);

    int32_t result = 0;
    const int64_t calls = fuzz::countCalls([&] { result = deletePage(name, requested); });
    fuzz::checkNoLeak("a delete");
    if (result != ResultOk)
        FUZZ_CHECK(fuzz::memFileBytes(name) == input.file,
                   "a refused delete of page %d (%d) changed the file", requested, result);
    else
        checkDeleted(name, before, deleted, "without a fault");

    if (calls > 0) {
        // Every other input fails a write, the others any call.
        fuzz::Rng rng(input.control ^ (input.file.size() << 8));
        const bool writes = rng.next() & 1;
        fuzz::putMemFile("fuzz-delete", input.file);
        int32_t faulted = 0;
        // Writes are a few of the calls: draw among the first ones.
        const int64_t range = writes && calls > 24 ? 24 : calls;
        const int64_t n = 1 + static_cast<int64_t>(rng.next() % static_cast<uint64_t>(range));
        const bool fired = fuzz::runWithFault(n, writes ? KernOpFileWrite : KernOpAny,
                                              [&] { faulted = deletePage(name, requested); });
        fuzz::checkNoLeak("a delete with a fault");
        if (fired && faulted == ResultOk) {
            FUZZ_CHECK(!writes, "a delete of page %d reports success after a failed write",
                       requested);
            checkDeleted(name, before, deleted, "after a failed call");
        }
        if (!fired && faulted == ResultOk && result == ResultOk)
            checkDeleted(name, before, deleted, "with a fault that did not fire");
    }
    fuzz::removeMemFile(name);
    fuzz::checkNoLeak("deleting");
    return 0;
}
