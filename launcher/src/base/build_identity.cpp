#include "base/build_identity.h"

#include <utility>

#include "base/program_line.h"

#include "varnel2_build_config.h"

namespace varnel2::launcher {

namespace {

constexpr std::size_t kKeyLength = 44;

constexpr bool isBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// One line at the start of text, after the opening words: "URL key=KEY;". Views into text.
constexpr std::optional<std::pair<std::string_view, std::string_view>> parseLine(
    std::string_view text) {
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view base = text.substr(0, space);
  text.remove_prefix(space + 1);
  constexpr std::string_view kKey = "key=";
  if (!text.starts_with(kKey) || text.size() < kKey.size() + kKeyLength + 1) return std::nullopt;
  const std::string_view key = text.substr(kKey.size(), kKeyLength);
  if (text[kKey.size() + kKeyLength] != ';') return std::nullopt;
  for (char c : key)
    if (!isBase64(c)) return std::nullopt;
  if (!base.starts_with("https://") || base.size() == 8) return std::nullopt;
  for (char c : base)
    if (c <= ' ' || c > '~' || c == ';') return std::nullopt;
  return std::pair{base, key};
}

// External linkage and the use below keep the line whole in every program that links this file.
extern const char kBuildIdentityLine[];
const char kBuildIdentityLine[] =
    "VARNEL2-BUILD-IDENTITY base=" VARNEL2_UPDATE_BASE_URL " key=" VARNEL2_UPDATE_PUBLIC_KEY ";";
// A build whose settings the line cannot carry does not compile.
static_assert(parseLine(std::string_view(VARNEL2_UPDATE_BASE_URL " key=" VARNEL2_UPDATE_PUBLIC_KEY
                                                                 ";"))
                  .has_value(),
              "VARNEL2_UPDATE_BASE_URL must be https://HOST[:PORT] and VARNEL2_UPDATE_PUBLIC_KEY "
              "44 base64 characters");

// Put together at run time: a literal of the opening words would be a second, cut line in the
// program file.
const std::string& opening() {
  static const std::string text = std::string("VARNEL2-BUILD-") + "IDENTITY base=";
  return text;
}

}  // namespace

const BuildIdentity& thisBuildIdentity() {
  static const BuildIdentity id = *findBuildIdentity(kBuildIdentityLine);
  return id;
}

std::optional<BuildIdentity> findBuildIdentity(std::string_view bytes) {
  return findProgramLine(
      bytes, opening(), [](std::string_view text) -> std::optional<BuildIdentity> {
        const auto line = parseLine(text);
        if (!line) return std::nullopt;
        return BuildIdentity{std::string(line->first), std::string(line->second)};
      });
}

}  // namespace varnel2::launcher
