// The launcher's narrow window onto Win32: the two calls it makes directly. Portable so that the
// guards built on it can be tested everywhere with a double; the real binding is Windows-only.
#pragma once

#include <cstdint>
#include <string>

namespace varnel2::launcher {

class Win32Facade {
 public:
  // GetFileAttributesW's answer when the path does not exist or cannot be queried.
  static constexpr std::uint32_t kInvalidFileAttributes = 0xFFFFFFFFu;
  // FILE_ATTRIBUTE_REPARSE_POINT: a junction, symbolic link or other reparse point.
  static constexpr std::uint32_t kReparsePointAttribute = 0x400u;

  virtual ~Win32Facade() = default;

  // Shows a modal error box with a single OK button and no owner window; returns its result.
  virtual int messageBox(const std::string& title, const std::string& text) = 0;

  // The Win32 file attributes of a UTF-8 path, or kInvalidFileAttributes.
  virtual std::uint32_t getFileAttributes(const std::string& path) = 0;
};

#ifdef _WIN32
// Binds MessageBoxW and GetFileAttributesW on first use and keeps them for the facade's life.
// Both calls throw std::runtime_error when the function cannot be bound. getFileAttributes
// throws std::invalid_argument for a path that is not valid UTF-8 or holds a NUL (Win32 would
// silently cut it short and answer for some other path); messageBox shows damaged text with
// replacement characters.
class RealWin32Facade final : public Win32Facade {
 public:
  int messageBox(const std::string& title, const std::string& text) override;
  std::uint32_t getFileAttributes(const std::string& path) override;

 private:
  void* messageBoxW_ = nullptr;
  void* getFileAttributesW_ = nullptr;
};
#endif

}  // namespace varnel2::launcher
