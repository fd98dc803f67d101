// A line of text a program file carries about its own build ("VARNEL2-...=<value>;"), so that
// tools and other launchers can read it without running the program.
#pragma once

#include <optional>
#include <string_view>

namespace varnel2::launcher {

// The value every line after `opening` in `bytes` gives, parsed by `parse` (which sees the text
// after the opening words and returns none for a malformed line); none when there is no line,
// when one is malformed, or when two disagree: a file that could be read two ways is not trusted.
template <class Parse>
[[nodiscard]] auto findProgramLine(std::string_view bytes, std::string_view opening, Parse parse)
    -> decltype(parse(bytes)) {
  decltype(parse(bytes)) found;
  for (auto at = bytes.find(opening); at != std::string_view::npos;
       at = bytes.find(opening, at + 1)) {
    auto value = parse(bytes.substr(at + opening.size()));
    if (!value || (found && *found != *value)) return std::nullopt;
    found = std::move(value);
  }
  return found;
}

}  // namespace varnel2::launcher
