// Fuzz target: reading. The input is a FLIC file and a control byte. The
// file is described (fltInfo) and its pages loaded in ascending order, then
// in a scrambled order drawn from the input, all on one context; then the
// same sequence runs again with one kernel call failing, drawn from the
// input. Checked besides the sanitizers:
// - nothing leaks, with or without the fault;
// - rows arrive in order with their flags, and a loaded page leaves the
//   decode state counting that page;
// - what a load gives does not depend on the order: a page loads in the
//   scrambled pass exactly when it loaded in the ascending one, and shows
//   the same picture and palette; so does a page loaded after a fault;
// - a page replayed from frame 0 on a fresh context matches the same page
//   reached by continuing the replay in the ascending pass;
// - a load that fails under the fault leaves a state that either counts
//   nothing, is the state from before the load, or truly shows its page.
#include <stdlib.h>

#include "fuzz/fuzz_common.h"

namespace {

using fuzz::PageDigest;
using fuzz::Reader;

struct Step {
    int32_t page; // 0 stands for fltInfo
    int32_t result;
};

// The sequence: info, ascending pages up to the first failure, then the
// scrambled pass.
std::vector<int32_t> drawSequence(const fuzz::PageSet &ascending, fuzz::Rng &rng)
{
    std::vector<int32_t> pages;
    for (size_t i = 0; i < ascending.pages.size(); i++)
        pages.push_back(static_cast<int32_t>(i) + 1);
    const int32_t count = ascending.info.pageCount;
    const int32_t reach = fuzz::pagesPerPass(ascending.info);
    // Requests outside 1..count stand for the last page; include them only
    // when the last page lies within reach.
    const int32_t extra = reach == count ? 3 : 0;
    const int32_t loads = reach + extra < fuzz::kScrambledLoads ? reach + extra
                                                                  : fuzz::kScrambledLoads;
    for (int32_t i = 0; i < loads; i++) {
        const int32_t k = static_cast<int32_t>(rng.below(static_cast<uint32_t>(reach + extra)));
        pages.push_back(k < reach ? k + 1 : (k == reach ? 0 : (k == reach + 1 ? -1 : count + 1)));
    }
    return pages;
}

// Whether page (as the host asks it) is expected to load, from the
// ascending pass; -1 where that pass did not reach it.
int expectedOk(const fuzz::PageSet &ascending, int32_t effective)
{
    const int32_t good = ascending.good();
    if (effective < 1)
        return -1; // a file of no pages: the ascending pass loaded nothing
    if (effective <= good)
        return 1;
    if (good < static_cast<int32_t>(ascending.pages.size()))
        return 0; // the ascending pass stopped at a failing page
    return -1;
}

void readFile(const std::string &name, uint8_t control)
{
    const fuzz::PageSet ascending = fuzz::readPages(name);
    fuzz::checkNoLeak("the ascending pass");
    if (ascending.infoResult != ResultOk) {
        // A load without fltInfo makes its own state; it must fail as the
        // description did and leave nothing behind.
        Reader reader(name);
        const PageDigest page = reader.load(1);
        (void)page;
        reader.close();
        fuzz::checkNoLeak("a load without fltInfo");
        return;
    }

    fuzz::Rng rng(control);
    const std::vector<int32_t> sequence = drawSequence(ascending, rng);

    // The whole sequence on one context, counting each step's kernel calls.
    std::vector<int64_t> calls;
    std::vector<Step> steps;
    {
        Reader reader(name);
        calls.push_back(fuzz::countCalls([&] { steps.push_back({0, reader.info()}); }));
        FUZZ_CHECK(steps[0].result == ResultOk, "fltInfo gave %d, then %d", ascending.infoResult,
                   steps[0].result);
        for (size_t i = 0; i < sequence.size(); i++) {
            const int32_t page = sequence[i];
            PageDigest got;
            calls.push_back(fuzz::countCalls([&] { got = reader.load(page); }));
            steps.push_back({page, got.result});
            const int32_t effective = reader.effectivePage(page);
            const int expected = expectedOk(ascending, effective);
            if (expected >= 0)
                FUZZ_CHECK((got.result == ResultOk) == (expected == 1),
                           "page %d of %d gives %d in the scrambled pass, %s in the ascending one",
                           effective, ascending.info.pageCount, got.result,
                           expected == 1 ? "loaded" : "failed");
            if (i < ascending.pages.size())
                FUZZ_CHECK(got.digest == ascending.pages[i].digest,
                           "page %d differs between two ascending passes", page);
            else if (got.result == ResultOk && expected == 1)
                FUZZ_CHECK(got.digest == ascending.pages[static_cast<size_t>(effective - 1)].digest,
                           "page %d, loaded after page %d, differs from the ascending pass",
                           effective, i > 0 ? sequence[i - 1] : 0);
            if (got.result != ResultOk && reader.state())
                FUZZ_CHECK(reader.framesDecoded() == 0,
                           "a failed load of page %d leaves a state that counts %d frames",
                           effective, reader.framesDecoded());
        }
    }
    fuzz::checkNoLeak("the scrambled pass");

    // The last good page, and one drawn from the good ones, replayed from
    // frame 0 on a fresh context.
    const int32_t good = ascending.good();
    if (good > 0) {
        for (int32_t page : {good, 1 + static_cast<int32_t>(rng.below(static_cast<uint32_t>(good)))}) {
            Reader fresh(name);
            FUZZ_CHECK(fresh.info() == ResultOk, "fltInfo fails on a second context");
            const PageDigest got = fresh.load(page);
            FUZZ_CHECK(got.result == ResultOk &&
                           got.digest == ascending.pages[static_cast<size_t>(page - 1)].digest,
                       "page %d replayed from frame 0 (result %d) differs from the ascending pass",
                       page, got.result);
        }
        fuzz::checkNoLeak("the fresh loads");
    }

    // The sequence again with one call failing: a step drawn from the input,
    // and a call within it.
    int64_t total = 0;
    for (int64_t c : calls)
        total += c;
    if (total == 0)
        return;
    int64_t n = 1 + static_cast<int64_t>(rng.next() % static_cast<uint64_t>(total));
    size_t faulty = 0;
    while (n > calls[faulty]) {
        n -= calls[faulty];
        faulty++;
    }
    {
        Reader reader(name);
        bool described = true;
        // The steps up to the fault, and a few after it.
        const size_t last = faulty + 4 < steps.size() ? faulty + 4 : steps.size() - 1;
        for (size_t i = 0; i <= last; i++) {
            const int32_t page = steps[i].page;
            if (i != faulty) {
                if (page == 0) {
                    described = reader.info() == ResultOk;
                } else if (described) {
                    const PageDigest got = reader.load(page);
                    if (i > faulty) {
                        // After the fault: success as in the sequence without
                        // one, since a load that failed must not leave a
                        // state that makes later loads fail or succeed.
                        FUZZ_CHECK((got.result == ResultOk) == (steps[i].result == ResultOk),
                                   "after a fault page %d gives %d, without one %d", page,
                                   got.result, steps[i].result);
                        const int32_t effective = reader.effectivePage(page);
                        if (got.result == ResultOk && expectedOk(ascending, effective) == 1)
                            FUZZ_CHECK(got.digest == ascending.pages[static_cast<size_t>(effective - 1)].digest,
                                       "after a fault page %d differs from the ascending pass",
                                       effective);
                    }
                }
                continue;
            }
            const uint16_t countBefore = reader.framesDecoded();
            const uint64_t before = reader.stateDigest();
            const bool hadState = reader.state() != nullptr;
            int32_t result = 0;
            fuzz::runWithFault(n, KernOpAny, [&] {
                if (page == 0)
                    result = reader.info();
                else
                    result = reader.load(page).result;
            });
            if (page == 0) {
                described = result == ResultOk;
                if (!described)
                    break;
                continue;
            }
            if (result == ResultOk || !reader.state())
                continue;
            const uint16_t countAfter = reader.framesDecoded();
            if (countAfter == 0)
                continue;
            if (hadState && countAfter == countBefore && reader.stateDigest() == before)
                continue;
            // It claims its page: the same load without a fault, which
            // replays from frame 0 over it, must leave the same picture.
            const int32_t effective = reader.effectivePage(page);
            FUZZ_CHECK(countAfter == effective,
                       "a failed load of page %d leaves a state that counts %d frames (%d before)",
                       effective, countAfter, countBefore);
            const uint64_t claimed = reader.stateDigest();
            const PageDigest again = reader.load(page);
            FUZZ_CHECK(again.result == ResultOk && reader.stateDigest() == claimed,
                       "a failed load of page %d (%d, call %lld) leaves a state that counts it "
                       "but shows another picture (%d frames before)",
                       effective, result, static_cast<long long>(n), countBefore);
            // The extra load changed nothing the following steps rely on.
        }
    }
    fuzz::checkNoLeak("the sequence with a fault");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input;
    if (!fuzz::splitInput(data, size, &input))
        return 0;
    const std::string name = fuzz::putMemFile("fuzz-read", input.file);
    readFile(name, input.control);
    fuzz::removeMemFile(name);
    fuzz::checkNoLeak("reading");
    return 0;
}
