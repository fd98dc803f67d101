/*
 * Maps UTF-8 text to lower case with full Unicode mappings from a generated table. appendLowerFull
 * takes one code point through an ASCII fast path, a single-mapping table, then a multi-code-point
 * table, and leaves it unchanged when no table holds it. toLowerFull walks the text with utfcpp
 * and copies each invalid byte as it is.
 */
#include "base/unicode_case.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <utf8.h>

namespace varnel2::launcher {
namespace {

struct CaseMapping {
  std::uint32_t from;
  std::uint32_t to;
};

struct CaseExpansion {
  std::uint32_t from;
  std::uint32_t to[3];
};

#include "base/unicode_case_table.inc"

// Binary search by `from`, so each table must be sorted ascending by that field. Returns null when
// the code point has no entry.
template <typename T, std::size_t N>
const T* findMapping(const T (&table)[N], char32_t cp) {
  const T* it = std::lower_bound(std::begin(table), std::end(table), cp,
                                 [](const T& m, char32_t c) { return m.from < c; });
  return (it != std::end(table) && it->from == cp) ? it : nullptr;
}

}  // namespace

std::string_view unicodeCaseVersion() { return VARNEL2_UNICODE_CASE_VERSION; }

void appendLowerFull(char32_t cp, std::string& out) {
  auto put = [&out](char32_t c) {
    utf8::unchecked::append(static_cast<std::uint32_t>(c), std::back_inserter(out));
  };
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp));
  } else if (const CaseMapping* m = findMapping(kLowerSingle, cp)) {
    put(m->to);
  } else if (const CaseExpansion* e = findMapping(kLowerMulti, cp)) {
    // Expansions are padded with zeros to three slots. Zero slots are skipped, so a two-code-point
    // mapping writes two code points.
    for (std::uint32_t c : e->to) {
      if (c != 0) put(c);
    }
  } else {
    put(cp);
  }
}

std::string toLowerFull(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const char* it = text.data();
  const char* const end = text.data() + text.size();
  // Lowers each valid run up to the next invalid byte, then copies that single byte and resumes
  // after it. A truncated sequence is therefore copied byte by byte, as in "B\xC3" becoming
  // "b\xC3".
  while (it != end) {
    const char* bad = utf8::find_invalid(it, end);
    while (it != bad) appendLowerFull(static_cast<char32_t>(utf8::unchecked::next(it)), out);
    if (bad != end) {
      out.push_back(*bad);
      it = bad + 1;
    }
  }
  return out;
}

}  // namespace varnel2::launcher
