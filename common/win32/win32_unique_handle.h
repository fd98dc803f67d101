// One owner type for every Windows handle the programs hold, with the closer that matches the kind
// of handle: a kernel handle is closed with CloseHandle, a find handle with FindClose, a module
// with FreeLibrary. Null and INVALID_HANDLE_VALUE both mean "no handle", as the Win32 functions
// that produce them disagree on which one they return on failure.
#pragma once

#include <windows.h>

#include <utility>

namespace varnel2::win32 {

template <typename Traits>
class UniqueHandle {
 public:
  using Type = typename Traits::Type;

  UniqueHandle() = default;
  explicit UniqueHandle(Type h) : h_(h) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueHandle() { reset(); }

  [[nodiscard]] Type get() const { return h_; }
  [[nodiscard]] bool valid() const { return Traits::isValid(h_); }
  explicit operator bool() const { return valid(); }

  // For functions that hand a new handle back through a pointer; drops the one held first.
  [[nodiscard]] Type* out() {
    reset();
    return &h_;
  }

  [[nodiscard]] Type release() { return std::exchange(h_, Traits::none()); }

  // Closes the handle now; false when the closer reported a failure (writers that must know
  // whether their data reached the file check it).
  bool close() {
    if (!valid()) {
      h_ = Traits::none();
      return true;
    }
    return Traits::close(std::exchange(h_, Traits::none()));
  }

  void reset(Type h = Traits::none()) {
    if (valid()) Traits::close(h_);
    h_ = h;
  }

 private:
  Type h_ = Traits::none();
};

struct KernelHandleTraits {
  using Type = HANDLE;
  static Type none() { return nullptr; }
  static bool isValid(Type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static bool close(Type h) { return CloseHandle(h) != 0; }
};

struct FindHandleTraits {
  using Type = HANDLE;
  static Type none() { return INVALID_HANDLE_VALUE; }
  static bool isValid(Type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static bool close(Type h) { return FindClose(h) != 0; }
};

struct ModuleHandleTraits {
  using Type = HMODULE;
  static Type none() { return nullptr; }
  static bool isValid(Type h) { return h != nullptr; }
  static bool close(Type h) { return FreeLibrary(h) != 0; }
};

// Process, thread, file, pipe, event, snapshot and job handles.
using KernelHandle = UniqueHandle<KernelHandleTraits>;
// FindFirstFileW / FindFirstFileExW.
using FindHandle = UniqueHandle<FindHandleTraits>;
// LoadLibraryExW; never for GetModuleHandleW, which does not add a reference.
using ModuleHandle = UniqueHandle<ModuleHandleTraits>;

}  // namespace varnel2::win32
