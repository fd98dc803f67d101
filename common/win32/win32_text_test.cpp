// The conversions at the Win32 boundary: what each accepts, refuses or replaces.
#include "win32_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace varnel2::win32 {
namespace {

using namespace std::string_literals;

// Each case lists its input with the answers of narrow and tryNarrow side by side, so a change in
// surrogate handling shows up in just the cases it touches.
TEST(Win32Text, Utf16ToUtf8) {
  struct Case {
    const char* name;
    std::wstring utf16;
    std::string replaced;                // narrow
    std::optional<std::string> checked;  // tryNarrow
  };
  // In the two high halves case, the first high half is followed by another high half, so only the
  // first becomes U+FFFD and the second pairs with the low half after it.
  const Case cases[] = {
      {"empty", L"", "", ""},
      {"ascii", L"C:\\Varnel2", "C:\\Varnel2", "C:\\Varnel2"},
      {"two and three bytes", L"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac", "\xc3\xa9\xe2\x82\xac"},
      {"surrogate pair", L"a\xd83d\xde00z", "a\xf0\x9f\x98\x80z", "a\xf0\x9f\x98\x80z"},
      {"high half last", L"a\xd83d", "a\xef\xbf\xbd", std::nullopt},
      {"high half before a letter", L"\xd83dz", "\xef\xbf\xbdz", std::nullopt},
      {"two high halves", L"\xd83d\xd83d\xde00", "\xef\xbf\xbd\xf0\x9f\x98\x80", std::nullopt},
      {"low half alone", L"\xde00z", "\xef\xbf\xbdz", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(narrow(c.utf16), c.replaced);
    EXPECT_EQ(tryNarrow(c.utf16), c.checked);
  }
}

TEST(Win32Text, Utf8ToUtf16) {
  struct Case {
    const char* name;
    std::string utf8;
    std::optional<std::wstring> checked;  // tryWiden, widenStrict
    std::wstring replaced;                // widenReplacing: one U+FFFD per invalid sequence
  };
  // The NUL inside case uses a std::string literal so the bytes after the NUL are kept; tryWiden
  // refuses it while widenReplacing copies the NUL through.
  const Case cases[] = {
      {"empty", "", L"", L""},
      {"ascii", "version.json", L"version.json", L"version.json"},
      {"four bytes", "\xf0\x9f\x98\x80", L"\xd83d\xde00", L"\xd83d\xde00"},
      {"NUL inside", "a\0b"s, std::nullopt, L"a\0b"s},
      {"cut sequence", "a\xc3", std::nullopt, L"a\xfffd"},
      {"overlong slash", "\xc0\xaf", std::nullopt, L"\xfffd"},
      {"encoded surrogate", "\xed\xa0\x80", std::nullopt, L"\xfffd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tryWiden(c.utf8), c.checked);
    // widenStrict must give the same text wherever tryWiden succeeds, and must throw wherever
    // tryWiden gives nothing.
    if (c.checked) {
      EXPECT_EQ(widenStrict(c.utf8), *c.checked);
    } else {
      EXPECT_THROW((void)widenStrict(c.utf8), std::invalid_argument);
    }
    EXPECT_EQ(widenReplacing(c.utf8), c.replaced);
  }
}

}  // namespace
}  // namespace varnel2::win32
