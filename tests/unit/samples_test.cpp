// The sample folder: files written by other software, and broken files that
// crashed or hung other readers, through every export and the command-line
// host. Each file and each way in is one case, with the result it gives;
// nothing leaks, and a refused file or destination is left as it was.
// Skipped when the samples folder is absent.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "decode_fixture.h"
#include "page_decode.h"
#include "read/read.h"
#include "test_util.h"
#include "write/delete.h"

namespace {

using fx::u16;

using fx::Bytes;

// What each way in answers for one file.
struct Expected {
    const char *file; // relative to the sample folder
    int32_t info, load, acceptableHeaderLoad, stamp, erase;
};

// Every broken file is an FLI whose header the filter refuses; the stamp
// lookup steps over the first frame's sub-chunks and runs off the end.
const Expected kBroken = {"bad/*", ResultBadFormat, ResultBadFormat, ResultReadFailed,
                          ResultSeekFailed, ResultBadFormat};

const Expected kKnown[] = {
    {"a.fli", ResultOk, ResultOk, ResultOk, ResultNoStamp, ResultBadFormat},
    {"hopper.fli", ResultOk, ResultOk, ResultOk, ResultNoStamp, ResultOk},
    {"bad/fli_oob_04r_04r00.fli", ResultBadFormat, ResultBadFormat, ResultBadFormat,
     ResultBadFormat, ResultBadFormat},
    {"bad/fli_oob_04r_initial.fli", ResultBadFormat, ResultBadFormat, ResultReadFailed,
     ResultNoStamp, ResultBadFormat},
    {"bad/fli_oob_04r_others_04r01.fli", ResultBadFormat, ResultBadFormat, ResultReadFailed,
     ResultReadFailed, ResultBadFormat},
    {"bad/fli_overflow.fli", ResultBadFormat, ResultBadFormat, ResultBadFormat, ResultNoStamp,
     ResultBadFormat},
};

Expected expectedFor(const std::string &relative)
{
    for (const Expected &e : kKnown)
        if (relative == e.file)
            return e;
    return kBroken;
}

// The files, relative to the sample folder: the good ones, then bad/. One
// empty name when the folder is absent, so that the cases skip.
std::vector<std::string> sampleFiles()
{
    const std::string dir = fx::samplesDir();
    std::vector<std::string> files;
    if (!dir.empty()) {
        for (const std::string &f : fx::listFiles(dir, ".fli"))
            files.push_back(f.substr(dir.size() + 1));
        for (const std::string &f : fx::listFiles(dir + "/bad"))
            files.push_back(f.substr(dir.size() + 1));
    }
    if (files.empty())
        files.push_back("");
    return files;
}

enum class Way { Info, LoadAll, LoadEachPage, LoadWithAcceptableHeader, Stamp, Delete, CliInfo };

const char *wayName(Way w)
{
    switch (w) {
    case Way::Info: return "Info";
    case Way::LoadAll: return "LoadAll";
    case Way::LoadEachPage: return "LoadEachPage";
    case Way::LoadWithAcceptableHeader: return "LoadWithAcceptableHeader";
    case Way::Stamp: return "Stamp";
    case Way::Delete: return "Delete";
    case Way::CliInfo: return "CliInfo";
    }
    return "?";
}

class SampleFile : public testing::TestWithParam<std::tuple<std::string, Way>> {
protected:
    void SetUp() override
    {
        relative = std::get<0>(GetParam());
        if (relative.empty())
            GTEST_SKIP() << "no sample folder";
        path = fx::samplesDir() + "/" + relative;
        bytes = fx::readFile(path);
        expected = expectedFor(relative);
        before = fx::liveNow();
    }
    void TearDown() override
    {
        if (!relative.empty()) {
            EXPECT_TRUE(fx::sameLive(before, fx::liveNow())) << "something leaked";
        }
    }

    void info();
    void loadAll();
    void loadEachPage();
    void loadWithAcceptableHeader();
    void stamp();
    void erase();
    void cliInfo();

    std::string relative, path;
    Bytes bytes;
    Expected expected{};
    KernLiveCounts before{};
};

// fltInfo on an open handle: a state in the context only on success.
void SampleFile::info()
{
    FileInfo fileInfo{};
    HostFileContext context{};
    LoadOptions options{};
    options.pageNumber = 1;
    InfoRequest request{};
    request.fileInfo = &fileInfo;
    request.context = &context;
    request.loadOptions = &options;
    request.fileHandle = kernFileOpen(path.c_str(), KERN_OPEN_READ, KERN_PERM_READ);
    ASSERT_GE(request.fileHandle, 0);
    const int32_t result = fltInfo(&request);
    kernFileClose(request.fileHandle);
    EXPECT_EQ(result, expected.info);
    EXPECT_EQ(context.filterData != nullptr, result == ResultOk);
    if (context.filterData)
        fltFreeData(context.filterData, 0);
}

// Every page in ascending order, then page 1 again (a replay from frame 0).
void SampleFile::loadAll() { EXPECT_EQ(fx::hostLoadAll(path, nullptr, true), expected.load); }

// Pages 0 to the header's count (at most 4000) on one context.
void SampleFile::loadEachPage()
{
    const std::string name = fx::putMemFile("sample-pages", bytes);
    HostFileContext context{nullptr, nullptr};
    const int pages = std::min(bytes.size() >= 8 ? int(u16(bytes, 6)) : 0, 4000);
    for (int page = 0; page <= pages; page++) {
        const int32_t r = fx::loadPageOf(name, &context, page).result;
        EXPECT_EQ(r, expected.load) << "page " << page;
        if (r != expected.load)
            break;
    }
    fx::freeContext(&context);
    kernTestMemFileRemove(name.c_str());
}

// The broken files are refused at their headers (FLI pictures larger than
// 320 x 200, FLC depths other than 8); with those fields made acceptable,
// their chunks reach the decoders.
void SampleFile::loadWithAcceptableHeader()
{
    if (bytes.size() < 128)
        GTEST_SKIP() << "shorter than a header";
    Bytes b = bytes;
    const bool fli = b[4] == 0x11;
    const uint16_t w = u16(b, 8), h = u16(b, 10);
    const uint16_t cw = fli && w > 320 ? 320 : w, ch = fli && h > 200 ? 200 : h;
    b[8] = uint8_t(cw);
    b[9] = uint8_t(cw >> 8);
    b[10] = uint8_t(ch);
    b[11] = uint8_t(ch >> 8);
    if (!fli) {
        b[12] = 8;
        b[13] = 0;
    }
    const std::string name = fx::memFile("sample-acceptable", b);
    EXPECT_EQ(fx::hostLoadAll(name, nullptr, true), expected.acceptableHeaderLoad);
    kernTestMemFileRemove(name.c_str());
}

// The destination is left as it was on failure; a stamp found carries the
// cube's colours.
void SampleFile::stamp()
{
    const std::string name = fx::memFile("sample-stamp", bytes);
    BitmapHandle dest;
    std::memset(&dest, 0, sizeof dest);
    dest.recordSize = KERN_BITMAP_RECORD_SIZE;
    const BitmapHandle untouched = dest;
    StampRequest request{name.c_str(), &dest};
    const int32_t result = getStamp(&request);
    EXPECT_EQ(result, expected.stamp);
    if (result == ResultOk) {
        const unsigned char *table = kernBitmapColors(&dest);
        ASSERT_EQ(kernBitmapColorCount(&dest), 216);
        EXPECT_EQ(std::vector<uint8_t>(table, table + 864), fx::cubeColors());
        kernBitmapFree(&dest);
    } else {
        EXPECT_EQ(std::memcmp(&dest, &untouched, sizeof dest), 0);
    }
    kernTestMemFileRemove(name.c_str());
}

// Every page number that matters: FLI files are refused unchanged, a
// refused file is unchanged, and an FLC file that is edited still decodes
// every remaining page.
void SampleFile::erase()
{
    const bool fli = bytes.size() >= 6 && u16(bytes, 4) == 0xAF11;
    for (int32_t page : {1, 2, 0x7FFF, 0}) {
        SCOPED_TRACE(testing::Message() << "page " << page);
        const std::string name = fx::memFile("sample-delete", bytes);
        DeleteRequest request{name.c_str(), page};
        const int32_t result = deletePage(&request);
        EXPECT_EQ(result, expected.erase);
        const Bytes now = fx::memFileBytes(name);
        if (fli || result != ResultOk) {
            EXPECT_EQ(now, bytes);
        }
        if (fli) {
            EXPECT_EQ(result, ResultBadFormat);
        }
        if (result == ResultOk) {
            for (int p = 1; p <= u16(now, 6); p++) {
                fx::Picture pic;
                fx::Palette pal{};
                EXPECT_EQ(fx::replayFrames(name, p, &pic, &pal), ResultOk) << p;
            }
        }
        kernTestMemFileRemove(name.c_str());
    }
}

// flic info: a description, or exit status 1 naming the filter's result.
void SampleFile::cliInfo()
{
#if defined(_WIN32)
    GTEST_SKIP() << "the command-line host runs as a process on Linux only";
#else
    std::string out, err;
    const int status =
        fx::runCommand(std::string(FLIC_BIN_DIR) + "/flic info '" + path + "'", &out, &err);
    if (expected.info == ResultOk) {
        EXPECT_EQ(status, 0) << err;
        EXPECT_NE(out.find("animation"), std::string::npos) << out;
    } else {
        EXPECT_EQ(status, 1) << err;
        const std::string named = std::string(fltResultName(expected.info)) + " (" +
                                  std::to_string(expected.info) + "): " +
                                  fltResultMeaning(expected.info);
        EXPECT_NE(err.find(named), std::string::npos) << err;
    }
#endif
}

TEST_P(SampleFile, GivesItsResult)
{
    SCOPED_TRACE(relative);
    switch (std::get<1>(GetParam())) {
    case Way::Info: info(); break;
    case Way::LoadAll: loadAll(); break;
    case Way::LoadEachPage: loadEachPage(); break;
    case Way::LoadWithAcceptableHeader: loadWithAcceptableHeader(); break;
    case Way::Stamp: stamp(); break;
    case Way::Delete: erase(); break;
    case Way::CliInfo: cliInfo(); break;
    }
}

std::string caseName(const testing::TestParamInfo<SampleFile::ParamType> &info)
{
    std::string name = std::get<0>(info.param).empty() ? "none" : std::get<0>(info.param);
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name + "_" + wayName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Folder, SampleFile,
                         testing::Combine(testing::ValuesIn(sampleFiles()),
                                          testing::Values(Way::Info, Way::LoadAll,
                                                          Way::LoadEachPage,
                                                          Way::LoadWithAcceptableHeader,
                                                          Way::Stamp, Way::Delete,
                                                          Way::CliInfo)),
                         caseName);

} // namespace
