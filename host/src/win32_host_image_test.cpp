// The shipped varnel2.exe (beside this test program) carries its manifest and window icon.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HostImage, CarriesManifestAndIcon) {
  // 32768 wide characters holds the longest extended-length path. The resize trims the buffer to
  // the count that GetModuleFileNameW returns.
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  // Keeps the directory up to and including the last backslash, then appends the host image name.
  path = path.substr(0, path.find_last_of(L'\\') + 1) + L"varnel2.exe";
  // Mapped as a data and resource image only, so the resources can be read without running any of
  // the host's code.
  HMODULE image = LoadLibraryExW(path.c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr) << "cannot load " << std::string(path.begin(), path.end());

  EXPECT_NE(FindResourceW(image, MAKEINTRESOURCEW(101), RT_GROUP_ICON), nullptr);
  HRSRC manifest = FindResourceW(image, MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_NE(manifest, nullptr);
  const char* bytes = static_cast<const char*>(LockResource(LoadResource(image, manifest)));
  // The resource text is not NUL-terminated, so its length comes from SizeofResource.
  const std::string text(bytes, SizeofResource(image, manifest));
  // These are plain substring searches on the raw manifest, so attribute spacing and order must
  // match exactly.
  EXPECT_NE(text.find("level=\"asInvoker\" uiAccess=\"false\""), std::string::npos);
  EXPECT_NE(text.find(">PerMonitorV2</dpiAwareness>"), std::string::npos);
  EXPECT_NE(text.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos)
      << "Windows 10 and later";
  FreeLibrary(image);
}

}  // namespace
