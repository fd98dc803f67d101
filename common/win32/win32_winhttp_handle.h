// WinHTTP session, connection and request handles. Kept apart from the kernel handles so that only
// the code that talks HTTP pulls in WinHTTP.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include "win32_unique_handle.h"

namespace varnel2::win32 {

struct WinHttpHandleTraits {
  using Type = HINTERNET;
  static Type none() { return nullptr; }
  static bool isValid(Type h) { return h != nullptr; }
  static bool close(Type h) { return WinHttpCloseHandle(h) != 0; }
};

using WinHttpHandle = UniqueHandle<WinHttpHandleTraits>;

}  // namespace varnel2::win32
