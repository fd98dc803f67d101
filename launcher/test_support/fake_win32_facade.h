// A Win32 facade for tests that run anywhere: attributes from a table (every other path answers
// "invalid"), message boxes recorded instead of shown.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/win32_bindings.h"

namespace varnel2::launcher::test_support {

class FakeWin32Facade final : public Win32Facade {
 public:
  // Keyed by the path exactly as queried (the guards query the "\\?\" form).
  std::map<std::string, std::uint32_t> attributes;
  std::vector<std::pair<std::string, std::string>> boxes;
  int boxAnswer = 1;

  int messageBox(const std::string& title, const std::string& text) override {
    boxes.emplace_back(title, text);
    return boxAnswer;
  }
  std::uint32_t getFileAttributes(const std::string& path) override {
    auto it = attributes.find(path);
    return it == attributes.end() ? kInvalidFileAttributes : it->second;
  }
};

}  // namespace varnel2::launcher::test_support
