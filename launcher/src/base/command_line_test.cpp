/*
 * Checks that buildWindowsCommandLine and quoteWindowsArgument give lines that split back into the
 * exact texts they came from, with splitLikeWindows as the model of the splitting rules. It also
 * checks that the builder refuses what no command line can carry.
 */
#include "base/command_line.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace varnel2::launcher {
namespace {

// The documented splitting of CommandLineToArgvW for a line whose program name is quoted.
std::vector<std::string> splitLikeWindows(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  if (line.empty() || line[0] != '"') throw std::logic_error("program name not quoted");
  // The program name ends at the next quotation mark, with no escape processing, which is why the
  // builder refuses a quote inside the executable path.
  const std::size_t close = line.find('"', 1);
  out.push_back(line.substr(1, close - 1));
  i = close + 1;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Blanks and tabs between arguments are skipped, and a line ending in them yields no trailing
    // argument, so an empty argument only comes from a quoted pair.
    if (i >= line.size()) break;
    std::string arg;
    bool inQuotes = false;
    while (i < line.size()) {
      const char c = line[i];
      if (!inQuotes && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        // A run of n backslashes before a quote yields n/2 backslashes, and an odd n also makes
        // the quote literal. For a, two backslashes, quote, b the builder writes five backslashes
        // before the quote, which split back into two backslashes and a literal quote.
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Inside quotes, a doubled quotation mark yields one literal quote and the quoted state is
        // kept.
        if (inQuotes && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        inQuotes = !inQuotes;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    out.push_back(arg);
  }
  return out;
}

// Each entry exercises one quoting rule: empty text, blanks, quotes, trailing backslash runs,
// control white space, non-ASCII bytes, and shell metacharacters that pass through literally.
std::vector<std::string> hostileArguments() {
  return {"plain",
          "",
          "with blank",
          "\"",
          "\"\"",
          "a\"b",
          "trailing\\",
          "trailing\\\\",
          "dir with\\",
          "\\\"",
          "a\\\\\"b",
          "\t",
          "line\nfeed",
          "  lead",
          "--varnel-launcher-handoff",
          "C:\\Program Files\\x\\",
          "\xC3\xA9\xE4\xB8\xAD \xF0\x9F\x98\x80",
          "%PATH%",
          "a^b&c|d"};
}

TEST(CommandLine, HostileArgumentsSplitBackUnchanged) {
  const auto args = hostileArguments();
  const std::string exe = "C:\\Var nel2\\app\\1.0.79\\varnel2.exe";
  const auto split = splitLikeWindows(buildWindowsCommandLine(exe, args));
  ASSERT_EQ(split.size(), args.size() + 1);
  EXPECT_EQ(split[0], exe);
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(split[i + 1], args[i]) << i;
}

TEST(CommandLine, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(quoteWindowsArgument("simple\\path\\"), "simple\\path\\");
  EXPECT_EQ(quoteWindowsArgument(""), "\"\"");
  EXPECT_EQ(quoteWindowsArgument("a b\\"), "\"a b\\\\\"");
  EXPECT_EQ(quoteWindowsArgument("say \"hi\""), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(buildWindowsCommandLine("C:\\x.exe", {}), "\"C:\\x.exe\"");
}

TEST(CommandLine, RefusesWhatNoCommandLineCanCarry) {
  EXPECT_THROW(buildWindowsCommandLine("C:\\a\"b.exe", {}), std::invalid_argument);
  EXPECT_THROW(buildWindowsCommandLine("C:\\x.exe", {std::string("a\0b", 3)}),
               std::invalid_argument);
}

}  // namespace
}  // namespace varnel2::launcher
