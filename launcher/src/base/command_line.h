// Building a Windows command line that the standard splitting (CommandLineToArgvW and the C
// runtime) turns back into exactly the texts it was built from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnel2::launcher {

// One argument, quoted only when it needs to be: empty, or holding a blank, tab, line feed,
// vertical tab or double quote. Backslashes are doubled only where they precede a quote.
std::string quoteWindowsArgument(std::string_view argument);

// The quoted executable path followed by each quoted argument, separated by one blank. Throws
// std::invalid_argument for a NUL in any text or a double quote in the executable path (neither
// can be carried through a command line).
std::string buildWindowsCommandLine(std::string_view executable,
                                    const std::vector<std::string>& arguments);

}  // namespace varnel2::launcher
