#pragma once
// The host process from its first instruction to its exit code.
#include <string>
#include <vector>

namespace varnel2::host {

// The program's arguments (without the program path) as UTF-8, in order; an argument that is not
// valid UTF-16 becomes an empty text so later arguments keep their positions.
std::vector<std::string> CollectCommandLineArguments();

// A console for a host run under a debugger without a parent console.
void OpenDebugConsole();

// Exit code 0 after a refused start or a closed main window, 1 when the main window cannot open.
int RunHost();

}  // namespace varnel2::host
