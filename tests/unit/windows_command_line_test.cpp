// flic.exe's arguments from the wide command line: split as the C runtime
// splits one, in UTF-8, with unquoted wildcards expanded as a shell would.
#if defined(_WIN32)

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "host/files.h"
#include "test_util.h"
#include "tools/flic/console.h"

namespace {

std::wstring wide(const std::string &text)
{
    std::wstring out;
    EXPECT_TRUE(hostToWide(text, &out)) << text;
    return out;
}

TEST(WindowsCommandLine, SplitsAsTheRuntimeDoes)
{
    const struct {
        const wchar_t *line;
        std::vector<std::string> args;
    } cases[] = {
        {L"flic.exe info a.flc", {"info", "a.flc"}},
        {L"\"C:\\Program Files\\flic.exe\" info \"a b.flc\"", {"info", "a b.flc"}},
        {L"flic  /tmp/x.flc \t -h ", {"/tmp/x.flc", "-h"}},
        {L"flic \"\" x", {"", "x"}},
        // Backslashes are themselves unless a quote follows them.
        {L"flic C:\\a\\\\b", {"C:\\a\\\\b"}},
        {L"flic a\\\\\"b c\"", {"a\\b c"}},
        {L"flic a\\\\\\\"b c", {"a\\\"b", "c"}},
        {L"flic \"a\"\"b\" c", {"a\"b", "c"}},
        {L"flic \"a\"b\" c\"", {"ab c"}},
        {L"flic \u65e5\u672c.flc \"\u00e9 t\u00e9.png\"",
         {"\xe6\x97\xa5\xe6\x9c\xac.flc", "\xc3\xa9 t\xc3\xa9.png"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cli::windowsArguments(c.line), c.args)
            << std::string(c.line, c.line + wcslen(c.line));
}

TEST(WindowsCommandLine, ExpandsUnquotedWildcardsInTheLastPart)
{
    fx::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string dir = tmp.path() + "/";
    const std::string japanese = "\xe6\x97\xa5\xe6\x9c\xac-1.png";
    const std::vector<std::string> files = {"frame-2.png",  "Frame-10.png", "frame-1.png",
                                            ".frame-3.png", "other.txt",    japanese};
    for (const std::string &f : files) {
        FILE *out = hostOpenFile(dir + f, "wb");
        ASSERT_NE(out, nullptr) << f;
        fclose(out);
    }
    ASSERT_TRUE(hostMakeDirectory(dir + "d1"));
    FILE *inner = hostOpenFile(dir + "d1/x.png", "wb");
    ASSERT_NE(inner, nullptr);
    fclose(inner);

    const struct {
        std::string arg;                // as written on the command line, after DIR/
        std::vector<std::string> names; // what it becomes, after DIR/; empty: itself
    } cases[] = {
        {"frame-*.png", {"frame-1.png", "Frame-10.png", "frame-2.png"}}, // case aside
        {"FRAME-?.PNG", {"frame-1.png", "frame-2.png"}},
        {"*-1.png", {"frame-1.png", japanese}},
        {"*", {"d1", "frame-1.png", "Frame-10.png", "frame-2.png", "other.txt", japanese}},
        {".frame*", {".frame-3.png"}},
        {"*frame-3*", {}},       // a hidden name only for a pattern that starts with '.'
        {"none-*.png", {}},      // no match: the argument as it is
        {"frame-\"*\".png", {}}, // a quoted wildcard is a character
        {"d?/*.png", {}},        // a wildcard in the folder part is not expanded
    };
    for (const auto &c : cases) {
        std::vector<std::string> expected;
        for (const std::string &n : c.names)
            expected.push_back(dir + n);
        if (expected.empty()) {
            std::string literal;
            for (char ch : c.arg)
                if (ch != '"')
                    literal += ch;
            expected.push_back(dir + literal);
        }
        // The folder quoted (it may hold blanks), the last part not.
        const std::wstring line = L"flic info \"" + wide(dir) + L"\"" + wide(c.arg);
        expected.insert(expected.begin(), "info");
        EXPECT_EQ(cli::windowsArguments(line.c_str()), expected) << c.arg;
    }
    // A quoted argument is not expanded, whatever it holds.
    const std::wstring quoted = L"flic \"" + wide(dir + "frame-*.png") + L"\"";
    EXPECT_EQ(cli::windowsArguments(quoted.c_str()), std::vector<std::string>{dir + "frame-*.png"});

    for (const std::string &f : files)
        EXPECT_TRUE(hostRemoveFile(dir + f)) << f;
}

} // namespace

#endif
