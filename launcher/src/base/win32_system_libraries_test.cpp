#include "base/win32_system_libraries.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "net/secure_random.h"

// Bound through the delay-load thunks like the launcher's own system calls (see
// launcher/CMakeLists.txt).
extern "C" int plantedProbeAnswer();  // planted_probe.dll, which lies only beside this program
extern "C" int VarnelProbeNoSuchFunction();  // "in bcrypt.dll", which has no such function
extern "C" int absentLibraryProbe();         // in varnel2-absent-library.dll, which exists nowhere

namespace varnel2::launcher {
namespace {

std::wstring moduleDirectory(HMODULE module) {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size())));
  return path.substr(0, path.rfind(L'\\'));
}

std::wstring systemDirectory() {
  std::wstring dir(MAX_PATH, L'\0');
  dir.resize(GetSystemDirectoryW(dir.data(), MAX_PATH));
  return dir;
}

std::string refusal(int (*call)()) {
  try {
    call();
  } catch (const MissingSystemFunction& e) {
    return e.what();
  }
  return "no refusal";
}

TEST(SystemLibraries, SystemFunctionsAreBoundFromTheSystemFolderOnFirstCall) {
  SystemRandom random;
  std::uint8_t bytes[16] = {};
  random.fill(bytes, sizeof bytes);  // BCryptGenRandom, through its thunk
  const HMODULE bcrypt = GetModuleHandleW(L"bcrypt.dll");
  ASSERT_NE(bcrypt, nullptr);
  EXPECT_EQ(_wcsicmp(moduleDirectory(bcrypt).c_str(), systemDirectory().c_str()), 0);
  EXPECT_NE(loadSystemLibrary(L"bcrypt.dll"), nullptr);
}

TEST(SystemLibraries, ALibraryBesideTheProgramIsNeverLoadedInPlaceOfASystemOne) {
  EXPECT_EQ(refusal(plantedProbeAnswer), "planted_probe.dll is not in the system folder");
  EXPECT_EQ(GetModuleHandleW(L"planted_probe.dll"), nullptr);
  EXPECT_EQ(loadSystemLibrary(L"planted_probe.dll"), nullptr);
  // It is there, and any search that includes the program's folder finds it.
  const std::wstring beside = moduleDirectory(nullptr) + L"\\planted_probe.dll";
  HMODULE planted = LoadLibraryExW(beside.c_str(), nullptr, 0);
  ASSERT_NE(planted, nullptr);
  FreeLibrary(planted);
  DeleteFileW((beside + L".loaded").c_str());
}

TEST(SystemLibraries, MissingFunctionsAndLibrariesFailAtEveryCall) {
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(refusal(VarnelProbeNoSuchFunction),
              "bcrypt.dll in the system folder has no VarnelProbeNoSuchFunction");
    EXPECT_EQ(refusal(absentLibraryProbe),
              "varnel2-absent-library.dll is not in the system folder");
  }
}

}  // namespace
}  // namespace varnel2::launcher
