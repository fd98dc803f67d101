// Which proxy script look-ups WinHttpProxySystem asks again with the user's Windows login after a
// script server's 401. Wine finds no WPAD script on loopback and makes no login token, so a double
// of WinHttpGetProxyForUrl fails every look-up with ERROR_WINHTTP_LOGIN_FAILURE, as Windows does
// for that 401, and records what it was asked.
#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "net/win32_proxy_system.h"

namespace varnel2::launcher {
namespace {

using LookUp = std::pair<DWORD, BOOL>;  // dwFlags, fAutoLogonIfChallenged

TEST(WinHttpProxySystemScriptLogin, RetryOnlyForAllowedDetectionOrHttpsScriptWithLookUpDouble) {
  const LookUp detect{WINHTTP_AUTOPROXY_AUTO_DETECT, FALSE};
  const LookUp detectLogin{WINHTTP_AUTOPROXY_AUTO_DETECT, TRUE};
  const LookUp script{WINHTTP_AUTOPROXY_CONFIG_URL, FALSE};
  const LookUp scriptLogin{WINHTTP_AUTOPROXY_CONFIG_URL, TRUE};
  struct Case {
    bool autoDetect;
    std::optional<std::string> configUrl;
    bool policyAllows;
    std::vector<LookUp> asked;
  } cases[] = {
      // Whoever answers auto-detection gets the login only with the administrator's policy.
      {true, std::nullopt, false, {detect}},
      {true, std::nullopt, true, {detect, detectLogin}},
      // A script address: over https (the server showed its certificate), never over http.
      {false, "https://localhost:1/proxy.pac", false, {script, scriptLogin}},
      {false, "http://localhost:1/proxy.pac", true, {script}},
      {true, "http://localhost:1/proxy.pac", false, {detect, script}},
      {true, "https://localhost:1/proxy.pac", true, {detect, detectLogin, script, scriptLogin}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "autoDetect " << c.autoDetect << ", "
                 << c.configUrl.value_or("no script address") << ", policy " << c.policyAllows);
    std::vector<LookUp> asked;
    std::vector<std::wstring> scripts;
    WinHttpProxySystem system(WinHttpProxySystem::Options{
        .loginToDetectedProxyAllowed = [&] { return c.policyAllows; },
        .getProxyForUrl =
            [&](void*, const wchar_t*, void* options, void*) {
              const auto* o = static_cast<const WINHTTP_AUTOPROXY_OPTIONS*>(options);
              asked.emplace_back(o->dwFlags, o->fAutoLogonIfChallenged);
              if (o->lpszAutoConfigUrl) scripts.emplace_back(o->lpszAutoConfigUrl);
              SetLastError(ERROR_WINHTTP_LOGIN_FAILURE);
              return false;
            }});
    auto answer = system.runAutoConfig("https://localhost:2/varnel2/updates/channel.json",
                                       c.autoDetect, c.configUrl, Millis(5000));
    EXPECT_FALSE(answer);
    EXPECT_EQ(asked, c.asked);
    for (const auto& s : scripts)
      EXPECT_EQ(s, std::wstring(c.configUrl->begin(), c.configUrl->end()));
  }
}

}  // namespace
}  // namespace varnel2::launcher
