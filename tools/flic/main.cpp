// flic: the command-line host. Describes, checks, exports, makes and edits
// FLIC animations through the filter library. Each command lives in a file
// of its own (cmd_*.cpp) and registers itself here; this file parses the
// arguments and prints help and usage errors the same way for all of them.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "tools/flic/commands.h"
#include "tools/flic/common.h"

#ifndef FLIC_VERSION
#define FLIC_VERSION "0.0.0"
#endif

namespace {

using cli::Command;

void printUsage(FILE *out)
{
    cli::print(out, "usage: flic [--filter PATH] COMMAND [ARGS]\n\nCommands:\n");
    for (const Command &c : cli::commands())
        cli::print(out, "  %s\n", c.synopsis.c_str());
    cli::print(out, "  flic help COMMAND\n"
                    "\n"
                    "Options:\n"
                    "  --filter PATH  the filter library to load (default: $FLIC_FILTER, else\n");
#if defined(_WIN32)
    cli::print(out, "                 flicfilter.dll beside this program or in ..\\lib)\n");
#else
    // An install whose library folder is not ../lib (a /usr prefix on
    // Debian) names that folder too.
    if (strcmp(hostInstalledLibDir(), "../lib") == 0)
        cli::print(out, "                 ../lib/libflicfilter.so beside this program)\n");
    else
        cli::print(out,
                   "                 ../lib/libflicfilter.so beside this program, or\n"
                   "                 %s/libflicfilter.so)\n",
                   hostInstalledLibDir());
#endif
    cli::print(out, "  -h, --help     this text; 'flic COMMAND --help' for one command\n"
                    "  --version      the version\n"
                    "\n"
                    "Exit status: 0 success, 1 the filter refused the file (the message names\n"
                    "the result code and what it means) or the work failed, 2 a usage error.\n");
}

// The options of a command as its help lists them, from its parser.
std::string optionList(const CLI::App *app)
{
    std::vector<std::pair<std::string, std::string>> rows;
    for (const CLI::Option *opt : app->get_options()) {
        if (opt->get_positional() && opt->get_lnames().empty() && opt->get_snames().empty())
            continue;
        std::string names;
        for (const std::string &s : opt->get_snames())
            names += (names.empty() ? "-" : ", -") + s;
        for (const std::string &l : opt->get_lnames())
            names += (names.empty() ? "--" : ", --") + l;
        if (opt->get_expected_min() > 0 && opt->get_type_size() > 0)
            names += " " + opt->get_type_name();
        rows.push_back({names, opt->get_description()});
    }
    size_t width = 0;
    for (const auto &r : rows)
        width = r.first.size() > width ? r.first.size() : width;
    std::string out;
    for (const auto &r : rows)
        out += "  " + r.first + std::string(width - r.first.size() + 2, ' ') + r.second + "\n";
    return out;
}

void printCommandHelp(const Command &c)
{
    cli::print(stdout, "usage: %s\n\n%s\nOptions:\n%s", c.synopsis.c_str(), c.description.c_str(),
               optionList(c.app).c_str());
}

const Command *findCommand(const std::string &name)
{
    for (const Command &c : cli::commands())
        if (c.app->get_name() == name)
            return &c;
    return nullptr;
}

const Command *findCommand(const CLI::App *app)
{
    for (const Command &c : cli::commands())
        if (c.app == app)
            return &c;
    return nullptr;
}

bool looksLikeOption(const std::string &arg)
{
    return arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
}

// What the parse left over: an unknown option or an argument too many.
int leftOverError(const Command *c, const std::vector<std::string> &extra)
{
    for (const std::string &a : extra)
        if (looksLikeOption(a))
            return cli::usageError("unknown option " + a.substr(0, a.find('=')));
    if (!c)
        return cli::usageError("no command '" + extra.front() + "'");
    return cli::usageError(c->arity);
}

// Standard input, output or error closed by the caller: /dev/null takes
// the place, so that no file opened later gets the number and receives the
// program's messages. True when standard output was closed: what it should
// have shown is lost, which the exit status then says.
bool holdStandardDescriptors()
{
    bool outputClosed = false;
#if !defined(_WIN32)
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        outputClosed = outputClosed || fd == 1;
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
#endif
    return outputClosed;
}

// Data that did not reach standard output (a full disk, a closed pipe, a
// closed descriptor) is a failure, not a success with nothing shown.
int finishOutput(int status, bool outputClosed)
{
    errno = 0;
    bool lost = outputClosed && status == cli::kExitOk;
    int why = outputClosed ? EBADF : 0;
    if (!lost && (fflush(stdout) != 0 || ferror(stdout))) {
        lost = true;
        why = errno;
    }
    if (fclose(stdout) != 0 && !lost) {
        lost = true;
        why = errno;
    }
    if (!lost)
        return status;
    cli::print(stderr, "flic: cannot write to standard output: %s\n",
               why ? strerror(why) : "write error");
    return status == cli::kExitOk ? cli::kExitRefused : status;
}

int runFlic(int argc, char **argv);

} // namespace

int main(int argc, char **argv)
{
    const bool outputClosed = holdStandardDescriptors();
#if defined(_WIN32)
    // The runtime's argv holds the command line in the ANSI code page,
    // which has no room for most names, and its wildcards unexpanded.
    std::vector<std::string> words = cli::windowsArguments(GetCommandLineW());
    std::vector<char *> args{argc > 0 ? argv[0] : const_cast<char *>("flic")};
    for (std::string &w : words)
        args.push_back(&w[0]);
    args.push_back(nullptr);
    return finishOutput(runFlic(static_cast<int>(args.size() - 1), args.data()), outputClosed);
#else
    return finishOutput(runFlic(argc, argv), outputClosed);
#endif
}

namespace {

int runFlic(int argc, char **argv)
{
#if !defined(_WIN32)
    // A file-size limit then makes a write fail (and the edit with it)
    // instead of killing the program half way.
    signal(SIGXFSZ, SIG_IGN);
#endif
    CLI::App app{"flic"};
    // A name such as /tmp/x.flc is a name on every system, not an option
    // (the commands' parsers take this from here).
    app.allow_windows_style_options(false);
    app.set_help_flag();
    app.allow_extras();
    app.require_subcommand(0, 1);
    bool help = false, version = false;
    app.add_flag("-h,--help", help);
    app.add_flag("--version", version);
    app.add_option("--filter", cli::globals().filterPath);

    cli::registerCommands(app);

    CLI::App *helpApp = app.add_subcommand("help", "more on one command");
    std::vector<std::string> helpTopic;
    helpApp->add_option("COMMAND", helpTopic);
    helpApp->allow_extras();

    for (Command &c : cli::commands()) {
        c.app->set_help_flag("-h,--help", "this text");
        c.app->allow_extras();
        c.app->fallthrough();
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::vector<CLI::App *> chosen = app.get_subcommands();
        const Command *c = chosen.empty() ? nullptr : findCommand(chosen.front());
        if (c)
            printCommandHelp(*c);
        else
            printUsage(stdout);
        return cli::kExitOk;
    } catch (const CLI::ParseError &e) {
        std::vector<CLI::App *> chosen = app.get_subcommands();
        const Command *c = chosen.empty() ? nullptr : findCommand(chosen.front());
        if (c)
            cli::globals().command = c->app->get_name();
        const std::string what = e.what();
        if (dynamic_cast<const CLI::ArgumentMismatch *>(&e)) {
            // "--page: 1 required TEXT missing"
            const std::string name = what.substr(0, what.find(':'));
            if (looksLikeOption(name) && what.find("At Most") != std::string::npos)
                return cli::usageError("option " + name + " is given more than once");
            if (looksLikeOption(name))
                return cli::usageError("option " + name + " needs a value");
            if (c)
                return cli::usageError(c->arity);
        }
        if (c && (dynamic_cast<const CLI::RequiredError *>(&e) ||
                  dynamic_cast<const CLI::ExtrasError *>(&e)))
            return cli::usageError(c->arity);
        return cli::usageError(what);
    }

    if (help) {
        printUsage(stdout);
        return cli::kExitOk;
    }
    if (version) {
        cli::print(stdout, "flic %s\n", FLIC_VERSION);
        return cli::kExitOk;
    }
    std::vector<CLI::App *> chosen = app.get_subcommands();
    if (chosen.empty()) {
        std::vector<std::string> extra = app.remaining();
        if (!extra.empty())
            return leftOverError(nullptr, extra);
        printUsage(stderr);
        return cli::kExitUsage;
    }
    if (chosen.front() == helpApp) {
        const std::vector<std::string> rest = helpApp->remaining();
        if (rest.size() == 1 && helpTopic.empty() && (rest[0] == "-h" || rest[0] == "--help")) {
            printUsage(stdout);
            return cli::kExitOk;
        }
        if (!rest.empty() || helpTopic.size() > 1)
            return cli::usageError("help takes one COMMAND");
        if (helpTopic.empty()) {
            printUsage(stdout);
            return cli::kExitOk;
        }
        const Command *c = findCommand(helpTopic.front());
        if (!c)
            return cli::usageError("no command '" + helpTopic.front() + "'");
        printCommandHelp(*c);
        return cli::kExitOk;
    }
    const Command *c = findCommand(chosen.front());
    cli::globals().command = c->app->get_name();
    std::vector<std::string> extra;
    for (const std::string &a : app.remaining(true))
        if (a != "--") // the end of the options, which the parser leaves over
            extra.push_back(a);
    if (!extra.empty())
        return leftOverError(c, extra);
    return c->run();
}

} // namespace
