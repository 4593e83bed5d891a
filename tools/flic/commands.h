// The commands of flic, one registration function per file (cmd_*.cpp).
#ifndef TOOLS_FLIC_COMMANDS_H
#define TOOLS_FLIC_COMMANDS_H

#include <CLI/CLI.hpp>

namespace cli {

void registerInfo(CLI::App &app);   // cmd_info.cpp
void registerExport(CLI::App &app); // cmd_export.cpp
void registerCheck(CLI::App &app);  // cmd_check.cpp
void registerStamp(CLI::App &app);  // cmd_stamp.cpp
void registerGif(CLI::App &app);    // cmd_gif.cpp
void registerSave(CLI::App &app);   // cmd_save.cpp: new, build, append, delay
void registerEdit(CLI::App &app);   // cmd_edit.cpp: insert, replace, delete

// In the order the usage text lists them.
inline void registerCommands(CLI::App &app)
{
    registerInfo(app);
    registerCheck(app);
    registerExport(app);
    registerGif(app);
    registerStamp(app);
    registerSave(app);
    registerEdit(app);
}

} // namespace cli

#endif
