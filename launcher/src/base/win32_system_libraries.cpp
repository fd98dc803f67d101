#include "base/win32_system_libraries.h"

#include <windows.h>
#include <delayimp.h>

#include <string>

namespace varnel2::launcher {

void restrictLibraryLoadsToSystemFolder() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

void* loadSystemLibrary(const wchar_t* fileName) {
  return LoadLibraryExW(fileName, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

namespace {

// What the failing call on this thread asked for; the names live in the program image.
thread_local const char* missingLibrary = nullptr;
thread_local const char* missingFunction = nullptr;
thread_local bool libraryFound = false;

// Stands in for a function that could not be bound. The binder jumps here instead of the
// function, with the caller's frame intact, so the exception unwinds into the caller as if
// the function itself had thrown.
[[noreturn]] void missingSystemFunction() {
  const std::string library = missingLibrary ? missingLibrary : "?";
  if (!libraryFound) throw MissingSystemFunction(library + " is not in the system folder");
  throw MissingSystemFunction(library + " in the system folder has no " +
                              (missingFunction ? missingFunction : "function of that ordinal"));
}

// The delay-load helper asks before it does anything; answering with the function bypasses its own
// LoadLibrary, which would search the program's folder first.
FARPROC WINAPI bindOnFirstCall(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliStartProcessing) return nullptr;
  HMODULE library = LoadLibraryExA(info->szDll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  FARPROC function = nullptr;
  if (library) {
    function =
        GetProcAddress(library, info->dlp.fImportByName ? info->dlp.szProcName
                                                        : MAKEINTRESOURCEA(info->dlp.dwOrdinal));
  }
  if (function) {
    *info->ppfn = function;  // later calls go straight to it
    return function;
  }
  // Left unbound, so every later call fails the same way.
  missingLibrary = info->szDll;
  missingFunction = info->dlp.fImportByName ? info->dlp.szProcName : nullptr;
  libraryFound = library != nullptr;
  return reinterpret_cast<FARPROC>(&missingSystemFunction);
}

}  // namespace
}  // namespace varnel2::launcher

// The hook the delay-load helper calls; defining it here replaces the runtime's empty default.
extern "C" {
PfnDliHook __pfnDliNotifyHook2 = varnel2::launcher::bindOnFirstCall;
}
