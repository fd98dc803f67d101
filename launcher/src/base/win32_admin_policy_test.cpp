// RegistryPolicySource against the registry of the Wine prefix: each test writes the policy
// value in the machine's and the user's policy key and puts back what was there.
#include "base/win32_admin_policy.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace varnel2::launcher {
namespace {

// The tests write this value and read it back through kAllowLoginToDetectedProxy, so the two must
// name the same registry value.
constexpr const wchar_t* kKey = L"SOFTWARE\\Policies\\Varnel2";
constexpr const wchar_t* kValue = L"AllowLoginToDetectedProxy";

// The policy value of one scope, replaced for one test and then restored.
class PolicyValueOverride {
 public:
  // Opens or creates the policy key, saves the current value's type and bytes if there is one,
  // then deletes the value so each test starts with it absent.
  explicit PolicyValueOverride(HKEY root) : root_(root) {
    DWORD disposition = 0;
    if (RegCreateKeyExW(root, kKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_,
                        &disposition) != ERROR_SUCCESS)
      throw std::runtime_error("cannot open the policy key");
    created_ = disposition == REG_CREATED_NEW_KEY;
    DWORD size = 0;
    // The first query only learns the size; the second fills a buffer of exactly that size.
    if (RegQueryValueExW(key_, kValue, nullptr, &savedType_, nullptr, &size) == ERROR_SUCCESS) {
      saved_.emplace(size);
      RegQueryValueExW(key_, kValue, nullptr, &savedType_, saved_->data(), &size);
    }
    clear();
  }
  // Puts back the saved bytes with their type, or deletes the value when there was none, and
  // removes the key only if the constructor created it.
  ~PolicyValueOverride() {
    if (saved_)
      RegSetValueExW(key_, kValue, 0, savedType_, saved_->data(),
                     static_cast<DWORD>(saved_->size()));
    else
      clear();
    RegCloseKey(key_);
    if (created_) RegDeleteKeyW(root_, kKey);
  }
  PolicyValueOverride(const PolicyValueOverride&) = delete;
  PolicyValueOverride& operator=(const PolicyValueOverride&) = delete;

  void set(DWORD type, const std::vector<BYTE>& data) {
    if (RegSetValueExW(key_, kValue, 0, type, data.data(), static_cast<DWORD>(data.size())) !=
        ERROR_SUCCESS)
      throw std::runtime_error("cannot write the policy value");
  }
  void clear() { RegDeleteValueW(key_, kValue); }

 private:
  HKEY root_;
  HKEY key_ = nullptr;
  bool created_ = false;
  DWORD savedType_ = 0;
  std::optional<std::vector<BYTE>> saved_;
};

// Little-endian bytes, the layout REG_DWORD stores: 7 gives {7, 0, 0, 0}.
std::vector<BYTE> dword(DWORD v) {
  return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
          static_cast<BYTE>(v >> 24)};
}
// The UTF-16 bytes with the terminator included: L"1" gives 4 bytes and L"" gives 2.
std::vector<BYTE> wideText(const wchar_t* text) {
  const BYTE* p = reinterpret_cast<const BYTE*>(text);
  return {p, p + (wcslen(text) + 1) * sizeof(wchar_t)};
}

constexpr PolicyValue kAbsent{};
constexpr PolicyValue kUnreadable{PolicyValue::Kind::unreadable, 0};

PolicyValue text(const char* utf8) {
  PolicyValue value{PolicyValue::Kind::text, 0};
  value.text = utf8;
  return value;
}

// Each case writes one value and compares the read with its expected result; the unterminated "pi"
// shows the read ends the string itself, REG_EXPAND_SZ is refused rather than expanded, and 4098
// bytes is over the 4096-byte limit.
TEST(RegistryPolicySource, DwordsAreNumbersAndStringsAreTexts) {
  struct Case {
    const char* name;
    DWORD type;
    std::vector<BYTE> data;
    PolicyValue read;
  } cases[] = {
      {"dword 1", REG_DWORD, dword(1), {PolicyValue::Kind::number, 1}},
      {"dword 0", REG_DWORD, dword(0), {PolicyValue::Kind::number, 0}},
      {"dword 7", REG_DWORD, dword(7), {PolicyValue::Kind::number, 7}},
      {"text \"1\"", REG_SZ, wideText(L"1"), text("1")},
      {"empty text", REG_SZ, wideText(L""), text("")},
      {"text beyond ASCII", REG_SZ, wideText(L"pil\u00f6t"), text("pil\xc3\xb6t")},
      {"text without its terminator", REG_SZ, {'p', 0, 'i', 0}, text("pi")},
      {"expandable text", REG_EXPAND_SZ, wideText(L"%TEMP%"), kUnreadable},
      {"text over 4 KiB", REG_SZ, std::vector<BYTE>(4098, 'a'), kUnreadable},
      {"qword 1", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, kUnreadable},
      {"four binary bytes", REG_BINARY, dword(1), kUnreadable},
  };
  RegistryPolicySource source;
  // Runs every case in both scopes, each with its own override, so the other scope's value is left
  // untouched.
  for (auto [root, scope] : {std::pair{HKEY_LOCAL_MACHINE, PolicyScope::machine},
                             std::pair{HKEY_CURRENT_USER, PolicyScope::user}}) {
    PolicyValueOverride value(root);
    // The override cleared the value, so reading starts from absent and must end there again after
    // clear.
    EXPECT_EQ(source.read(scope, kAllowLoginToDetectedProxy), kAbsent);
    for (const auto& c : cases) {
      value.set(c.type, c.data);
      EXPECT_EQ(source.read(scope, kAllowLoginToDetectedProxy), c.read)
          << c.name << " in scope " << static_cast<int>(scope);
    }
    value.clear();
    EXPECT_EQ(source.read(scope, kAllowLoginToDetectedProxy), kAbsent);
  }
}

TEST(RegistryPolicySource, TheMachinesValueWinsOverTheUsers) {
  // Both values start cleared; the steps set the user's value, then the machine's, and expect the
  // machine's setting to decide whenever it is present, whatever the user's says.
  PolicyValueOverride machine(HKEY_LOCAL_MACHINE), user(HKEY_CURRENT_USER);
  RegistryPolicySource source;
  EXPECT_FALSE(readAdminPolicy(source).allowLoginToDetectedProxy);
  user.set(REG_DWORD, dword(1));
  EXPECT_TRUE(readAdminPolicy(source).allowLoginToDetectedProxy);
  machine.set(REG_DWORD, dword(0));
  EXPECT_FALSE(readAdminPolicy(source).allowLoginToDetectedProxy);
  machine.set(REG_DWORD, dword(1));
  user.set(REG_DWORD, dword(0));
  EXPECT_TRUE(readAdminPolicy(source).allowLoginToDetectedProxy);
}

}  // namespace
}  // namespace varnel2::launcher
