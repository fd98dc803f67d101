#include "base/unicode_case.h"

#include <gtest/gtest.h>

namespace varnel2::launcher {
namespace {

TEST(UnicodeCase, LowerCasesWithFullMappingsAndKeepsBrokenBytes) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Varnel2-LAUNCHER.EXE", "varnel2-launcher.exe"},
      {"\xC3\x84RZTE", "\xC3\xA4rzte"},          // Ä
      {"\xC4\xB0", "i\xCC\x87"},                 // İ becomes i and a combining dot
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83"},  // Σ Σ: no final-sigma context rule
      {"\xE2\x84\xAA", "k"},                     // Kelvin sign
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret capital long I (four bytes)
      {"\xE1\xBA\x9E", "\xC3\x9F"},              // capital sharp s
      {"A\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3"},                           // invalid bytes copied as they are
      {"\xED\xA0\x80Z", "\xED\xA0\x80z"},  // an encoded surrogate is not valid UTF-8
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(toLowerFull(c.in), c.out) << c.in;
}

TEST(UnicodeCase, TableNamesItsUnicodeVersion) { EXPECT_EQ(unicodeCaseVersion(), "14.0.0"); }

}  // namespace
}  // namespace varnel2::launcher
