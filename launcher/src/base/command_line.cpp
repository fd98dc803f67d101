#include "base/command_line.h"

#include <stdexcept>

namespace varnel2::launcher {

std::string quoteWindowsArgument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Every backslash before a quote is escaped, then the quote itself.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Backslashes before the closing quote are doubled so the quote stays a delimiter.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string buildWindowsCommandLine(std::string_view executable,
                                    const std::vector<std::string>& arguments) {
  if (executable.find('"') != std::string_view::npos ||
      executable.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("executable path cannot be put on a command line");
  }
  // The program name is split by its own rule (no escapes), so it is always quoted plainly.
  std::string line;
  line.push_back('"');
  line.append(executable);
  line.push_back('"');
  for (const auto& a : arguments) {
    if (a.find('\0') != std::string::npos) throw std::invalid_argument("argument holds a NUL");
    line.push_back(' ');
    line += quoteWindowsArgument(a);
  }
  return line;
}

}  // namespace varnel2::launcher
