// RealHttpTransport's own guard on WinHTTP's options, without the loopback servers: a listening
// socket on 127.0.0.1 shows whether a request left the process at all.
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <vector>

#include "net/update_http.h"

namespace varnel2::launcher {
namespace {

// A TCP listener on an ephemeral loopback port that never answers.
class Listener {
 public:
  Listener() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(socket_, 4) != 0 ||
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback: " << WSAGetLastError();
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    closesocket(socket_);
    WSACleanup();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/varnel2/updates/channel.json";
  }
  // Whether a connection came in within `ms`; takes it so the next question starts afresh.
  bool connectionArrived(int ms) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket_, &readable);
    timeval wait{ms / 1000, (ms % 1000) * 1000};
    if (select(0, &readable, nullptr, nullptr, &wait) != 1) return false;
    SOCKET taken = accept(socket_, nullptr, nullptr);
    if (taken != INVALID_SOCKET) closesocket(taken);
    return true;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  int port_ = 0;
};

// Wine never fails WINHTTP_OPTION_DISABLE_FEATURE on a fresh request, so a double of the option
// call fails it. Had the transport sent the request anyway, WinHTTP would follow redirects itself,
// past the URL guard and the hop limit.
TEST(RealHttpTransportOptions, SetOptionDoubleFailingRedirectDisableMeansNothingIsSent) {
  Listener server;
  std::vector<std::uint32_t> asked;
  DWORD featuresAsked = 0;
  RealHttpTransport transport(
      [&](void* request, std::uint32_t option, void* buffer, std::uint32_t length) {
        asked.push_back(option);
        if (option == WINHTTP_OPTION_DISABLE_FEATURE) {
          featuresAsked = *static_cast<DWORD*>(buffer);
          SetLastError(ERROR_INVALID_PARAMETER);
          return false;
        }
        return WinHttpSetOption(request, option, buffer, length) != FALSE;
      });

  EXPECT_ANY_THROW(transport.get(
      server.url(), {{"X-Varnel2-Install", "0123456789abcdef0123456789abcdef"}}, Millis(3000)));
  transport.close();

  EXPECT_EQ(asked, (std::vector<std::uint32_t>{WINHTTP_OPTION_DISABLE_FEATURE}));
  EXPECT_TRUE(featuresAsked & WINHTTP_DISABLE_REDIRECTS);
  EXPECT_FALSE(server.connectionArrived(500)) << "the request left the process";

  // The same request with the real option call does reach the listener, which never answers.
  RealHttpTransport real;
  EXPECT_FALSE(real.get(server.url(), {}, Millis(1000)).has_value());
  real.close();
  EXPECT_TRUE(server.connectionArrived(2000));
}

}  // namespace
}  // namespace varnel2::launcher
