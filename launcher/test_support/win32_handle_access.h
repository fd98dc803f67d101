// The access a handle was granted, read back from the kernel. Wine lets some calls through on
// handles that Windows refuses (LockFileEx, FlushFileBuffers), so the tests of those calls check
// the access they depend on on the handle itself.
#pragma once

#include <windows.h>

#include <optional>

namespace varnel2::launcher::test_support {

inline std::optional<ACCESS_MASK> grantedAccess(HANDLE handle) {
  // OBJECT_BASIC_INFORMATION, the answer to ObjectBasicInformation (class 0).
  struct BasicInformation {
    ULONG attributes;
    ACCESS_MASK grantedAccess;
    ULONG handleCount;
    ULONG pointerCount;
    ULONG reserved[10];
  };
  using Query = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  static const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  if (query == nullptr) return std::nullopt;
  BasicInformation info{};
  ULONG length = 0;
  if (query(handle, 0, &info, sizeof info, &length) != 0) return std::nullopt;
  return info.grantedAccess;
}

}  // namespace varnel2::launcher::test_support
