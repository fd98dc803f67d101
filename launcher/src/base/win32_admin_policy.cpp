#include "base/win32_admin_policy.h"

#include <windows.h>

#include <cwchar>
#include <utility>

#include "win32_text.h"

namespace varnel2::launcher {

namespace {

// Policy texts are short (a ring, a URL); a longer value is not one the launcher reads.
constexpr DWORD kMaxTextBytes = 4096;

}  // namespace

PolicyValue RegistryPolicySource::read(PolicyScope scope, const std::string& name) {
  const PolicyValue unreadable{PolicyValue::Kind::unreadable, 0};
  auto key = win32::tryWiden(kPolicyKey);
  auto value = win32::tryWiden(name);
  if (!key || !value) return unreadable;
  HKEY root = scope == PolicyScope::machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  // The first call only learns the type and size. Without RRF_NOEXPAND, RegGetValueW expands a
  // REG_EXPAND_SZ value and reports it as REG_SZ (on Windows and under Wine alike), so every type
  // is asked for unexpanded and only REG_DWORD and REG_SZ are taken.
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS status = RegGetValueW(root, key->c_str(), value->c_str(), RRF_RT_ANY | RRF_NOEXPAND,
                                &type, nullptr, &size);
  // A missing key and a missing value both read as absent.
  if (status == ERROR_FILE_NOT_FOUND) return {};
  if (status != ERROR_SUCCESS) return unreadable;
  if (type == REG_DWORD) {
    DWORD number = 0;
    size = sizeof(number);
    status =
        RegGetValueW(root, key->c_str(), value->c_str(), RRF_RT_REG_DWORD, nullptr, &number, &size);
    if (status == ERROR_SUCCESS && size == sizeof(number))
      return {PolicyValue::Kind::number, number};
    return unreadable;
  }
  if (type != REG_SZ || size > kMaxTextBytes) return unreadable;
  // RegGetValueW terminates the string it returns, so one more character is room for that.
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  status = RegGetValueW(root, key->c_str(), value->c_str(), RRF_RT_REG_SZ | RRF_NOEXPAND, nullptr,
                        text.data(), &size);
  if (status != ERROR_SUCCESS) return unreadable;
  text.resize(wcsnlen(text.data(), size / sizeof(wchar_t)));
  auto utf8 = win32::tryNarrow(text);
  if (!utf8) return unreadable;
  PolicyValue result{PolicyValue::Kind::text, 0};
  result.text = std::move(*utf8);
  return result;
}

}  // namespace varnel2::launcher
