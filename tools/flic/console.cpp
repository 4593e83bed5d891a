// On Windows names come from the wide command line and go to a console in
// UTF-16, so that names outside the ANSI code page survive both ways.
#include "tools/flic/console.h"

#include <stdarg.h>

#include <algorithm>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#endif

#include "host/files.h"

namespace cli {

void print(FILE *stream, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char small[512];
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(small, sizeof small, format, again);
    va_end(again);
    std::string text;
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        text.assign(small, static_cast<size_t>(n));
    } else if (n > 0) {
        text.resize(static_cast<size_t>(n) + 1);
        vsnprintf(&text[0], text.size(), format, args);
        text.resize(static_cast<size_t>(n));
    }
    va_end(args);
    if (text.empty())
        return;
#if defined(_WIN32)
    HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    std::wstring wide;
    if (console != INVALID_HANDLE_VALUE && GetConsoleMode(console, &mode) &&
        hostToWide(text, &wide)) {
        fflush(stream); // what went before through the stream's buffer comes first
        for (size_t done = 0; done < wide.size();) {
            const size_t left = wide.size() - done;
            DWORD written = 0;
            if (!WriteConsoleW(console, wide.data() + done,
                               static_cast<DWORD>(left < 16384 ? left : 16384), &written,
                               nullptr) ||
                written == 0)
                break;
            done += written;
        }
        return;
    }
#endif
    fwrite(text.data(), 1, text.size(), stream);
}

#if defined(_WIN32)

namespace {

// An argument as the command line spelt it: its characters, and for each
// whether it is a wildcard ('*' or '?' outside quotes).
struct Word {
    std::wstring text;
    std::vector<bool> wild;
    void add(wchar_t c, bool quoted)
    {
        text += c;
        wild.push_back(!quoted && (c == L'*' || c == L'?'));
    }
};

bool blank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

// The C runtime's rules: blanks outside quotes end an argument; 2n
// backslashes and a quote give n backslashes and open or close a quoted
// part, 2n + 1 give n and a quote; "" inside a quoted part is a quote;
// other backslashes are themselves. The program's name, first, ends at its
// closing quote or at a blank and takes no escapes.
std::vector<Word> splitCommandLine(const wchar_t *line)
{
    std::vector<Word> words;
    const wchar_t *p = line;
    if (*p == L'"') {
        for (p++; *p && *p != L'"'; p++) {
        }
        if (*p)
            p++;
    } else {
        while (*p && !blank(*p))
            p++;
    }
    for (;;) {
        while (blank(*p))
            p++;
        if (!*p)
            break;
        Word w;
        bool quoted = false;
        while (*p && (quoted || !blank(*p))) {
            size_t slashes = 0;
            while (*p == L'\\') {
                slashes++;
                p++;
            }
            if (*p == L'"') {
                for (size_t i = 0; i < slashes / 2; i++)
                    w.add(L'\\', quoted);
                if (slashes % 2) {
                    w.add(L'"', quoted);
                } else if (quoted && p[1] == L'"') {
                    w.add(L'"', true);
                    p++;
                } else {
                    quoted = !quoted;
                }
                p++;
            } else {
                for (size_t i = 0; i < slashes; i++)
                    w.add(L'\\', quoted);
                if (*p && (quoted || !blank(*p)))
                    w.add(*p++, quoted);
            }
        }
        words.push_back(w);
    }
    return words;
}

std::wstring upper(std::wstring text)
{
    if (!text.empty())
        CharUpperBuffW(&text[0], static_cast<DWORD>(text.size()));
    return text;
}

// Whether name matches pattern[from, pattern's end), both in capitals: a
// wild '*' takes any run of characters, a wild '?' one character.
bool matches(const std::wstring &pattern, const std::vector<bool> &wild, size_t from,
             const std::wstring &name)
{
    size_t p = from, n = 0, starP = std::wstring::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && wild[p] && pattern[p] == L'*') {
            starP = ++p;
            starN = n;
        } else if (p < pattern.size() &&
                   ((wild[p] && pattern[p] == L'?') || (!wild[p] && pattern[p] == name[n]))) {
            p++;
            n++;
        } else if (starP != std::wstring::npos) {
            p = starP;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && wild[p] && pattern[p] == L'*')
        p++;
    return p == pattern.size();
}

// The names a word stands for: the word itself unless its last part holds
// a wildcard and names in its folder match; the folder part is taken as it
// is written (a wildcard there is not expanded). A name beginning with '.'
// is matched only by a part that begins with one.
std::vector<std::wstring> expand(const Word &w)
{
    const std::vector<std::wstring> itself{w.text};
    size_t start = 0;
    for (size_t i = 0; i < w.text.size(); i++)
        if (w.text[i] == L'\\' || w.text[i] == L'/' || (i == 1 && w.text[i] == L':'))
            start = i + 1;
    if (start == w.text.size() ||
        std::find(w.wild.begin() + static_cast<long>(start), w.wild.end(), true) == w.wild.end() ||
        std::find(w.wild.begin(), w.wild.begin() + static_cast<long>(start), true) !=
            w.wild.begin() + static_cast<long>(start))
        return itself;
    const std::wstring folder = w.text.substr(0, start);
    const std::wstring pattern = upper(w.text);
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileExW((folder + L"*").c_str(), FindExInfoBasic, &found,
                                FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE)
        return itself;
    std::vector<std::pair<std::wstring, std::wstring>> names; // in capitals, as they are
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L".." || (name[0] == L'.' && w.text[start] != L'.'))
            continue;
        std::wstring key = upper(name);
        if (matches(pattern, w.wild, start, key))
            names.push_back({key, name});
    } while (FindNextFileW(h, &found));
    FindClose(h);
    if (names.empty())
        return itself;
    std::sort(names.begin(), names.end());
    std::vector<std::wstring> out;
    for (const auto &n : names)
        out.push_back(folder + n.second);
    return out;
}

} // namespace

std::vector<std::string> windowsArguments(const wchar_t *commandLine)
{
    std::vector<std::string> out;
    for (const Word &w : splitCommandLine(commandLine))
        for (const std::wstring &name : expand(w))
            out.push_back(hostFromWide(name.data(), name.size()));
    return out;
}

#endif

} // namespace cli
