// Proves the Windows test executables really run as Windows programs (under Wine on the build
// machine): wide-character file APIs and process creation with exit codes.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// GetTempPathW returns the length without the terminating null, so the string ends with the path;
// a failure returns 0 and gives an empty string.
std::wstring TempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  return std::wstring(buf, n);
}

TEST(Win32Platform, WideFileNamesRoundTrip) {
  // The non-ASCII characters exercise wide-name handling, and the process id keeps concurrent runs
  // from sharing a file.
  const std::wstring path =
      TempDir() + L"varnel-\u00e9\u4e2d-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(h, "ok", 2, &written, nullptr));
  CloseHandle(h);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // Reading the attributes after the handle is closed checks that the two bytes reached the file
  // under its wide name.
  ASSERT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(data.nFileSizeLow, 2u);
  EXPECT_TRUE(DeleteFileW(path.c_str()));
  EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(Win32Platform, ChildProcessExitCodeIsReported) {
  // CreateProcessW may write into its command line, so it needs a writable array rather than a
  // string literal.
  wchar_t cmd[] = L"cmd.exe /c exit 7";
  STARTUPINFOW si{sizeof si};
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, cmd, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                             nullptr, &si, &pi));
  // Waits at most 30 seconds, so a hung child fails the test instead of blocking it.
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(code, 7u);
}

}  // namespace
