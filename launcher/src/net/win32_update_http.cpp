// RealHttpTransport on WinHTTP in synchronous mode. WinHTTP under Wine does not honour a change of
// the receive time-out between reads and can block inside a read, so every blocking call runs on
// a worker thread while the caller waits only as long as it may; when the time is up the caller
// closes the request handle and goes on.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "net/proxy_choice.h"
#include "net/update_http.h"
#include "net/win32_proxy_system.h"
#include "win32_text.h"
#include "win32_winhttp_handle.h"

namespace varnel2::launcher {

namespace {

using win32::narrow;
using win32::WinHttpHandle;

std::wstring widen(const std::string& text) { return win32::widenStrict(text); }

std::string errorMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  HMODULE winhttp = GetModuleHandleW(L"winhttp.dll");
  if (winhttp) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  DWORD n =
      FormatMessageW(flags, winhttp, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n && buffer) {
    text = narrow(std::wstring(buffer, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
      text.pop_back();
  }
  if (buffer) LocalFree(buffer);
  return "error " + std::to_string(code) + (text.empty() ? "" : ": " + text);
}

// The handles of one request. Closing is asked for by whoever comes first (the body at its end,
// an abort, a wait that ran out, the transport's close); the handles are released at once, or by
// the worker when its call returns: releasing them while a call is inside WinHTTP crashes Wine.
struct RequestHandles {
  std::mutex mutex;
  WinHttpHandle connect;
  WinHttpHandle request;
  bool closing = false;
  bool inCall = false;
  bool released = false;

  void close() noexcept {
    std::lock_guard lock(mutex);
    closing = true;
    if (!inCall) release();
  }
  bool isClosing() {
    std::lock_guard lock(mutex);
    return closing;
  }
  bool isInCall() {
    std::lock_guard lock(mutex);
    return inCall;
  }
  // Runs one WinHTTP call on the request; false (and no call) once closing was asked for.
  template <class Call>
  bool call(Call&& c) {
    {
      std::lock_guard lock(mutex);
      if (closing) return false;
      inCall = true;
    }
    c(request.get());
    std::lock_guard lock(mutex);
    inCall = false;
    if (closing) release();
    return true;
  }

 private:
  void release() noexcept {
    if (released) return;
    released = true;
    request.reset();  // a request before the connection it belongs to
    connect.reset();
  }
};

// The thread that makes the blocking WinHTTP calls of one request, so that its caller can stop
// waiting when the time is up. Wine does not interrupt a blocked synchronous call when the request
// handle is closed from another thread: the caller asks for the close and walks away, and the
// worker ends when its call returns (at the latest after the backup time-outs set on the request).
class Worker {
 public:
  static std::shared_ptr<Worker> start() {
    auto w = std::make_shared<Worker>();
    std::thread([w] { w->loop(); }).detach();
    return w;
  }

  // Runs `job` on the worker; false when it did not finish within `wait`.
  bool run(std::function<void()> job, Millis wait) {
    std::unique_lock lock(mutex_);
    job_ = std::move(job);
    busy_ = true;
    wake_.notify_all();
    return wake_.wait_for(lock, wait, [this] { return !busy_; });
  }

  // Lets the thread end once its current call (if any) returns.
  void stop() noexcept {
    std::lock_guard lock(mutex_);
    quit_ = true;
    wake_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return quit_ || job_; });
      if (!job_) return;
      auto job = std::move(job_);
      job_ = nullptr;
      lock.unlock();
      job();
      lock.lock();
      busy_ = false;
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<void()> job_;
  bool busy_ = false;
  bool quit_ = false;
};

constexpr DWORD kReadPiece = 65536;

class WinHttpBody final : public HttpBody {
 public:
  WinHttpBody(std::shared_ptr<RequestHandles> handles, std::shared_ptr<Worker> worker)
      : handles_(std::move(handles)), worker_(std::move(worker)) {}
  ~WinHttpBody() override {
    handles_->close();
    worker_->stop();
  }

  BodyRead next(Millis wait) override {
    if (finished_) return *finished_;
    if (handles_->isClosing()) return finish({BodyRead::Kind::error, {}, "connection closed"});
    struct Outcome {
      BOOL ok = FALSE;
      DWORD error = 0;
      DWORD available = 0;
      DWORD got = 0;
      std::vector<std::uint8_t> buffer;
    };
    auto out = std::make_shared<Outcome>();
    bool inTime = worker_->run(
        [out, handles = handles_] {
          bool called = handles->call([&](HINTERNET request) {
            // WinHttpReadData waits to fill the whole buffer, so read only what is already there.
            out->ok = WinHttpQueryDataAvailable(request, &out->available);
            if (out->ok && out->available > 0) {
              out->buffer.resize(std::min(out->available, kReadPiece));
              out->ok = WinHttpReadData(request, out->buffer.data(),
                                        static_cast<DWORD>(out->buffer.size()), &out->got);
            }
            if (!out->ok) out->error = GetLastError();
          });
          if (!called) out->error = ERROR_WINHTTP_OPERATION_CANCELLED;
        },
        wait);
    if (!inTime || (!out->ok && isTimeoutCode(out->error)))
      return finish({BodyRead::Kind::timeout, {}, "timed out"});
    if (!out->ok) return finish({BodyRead::Kind::error, {}, errorMessage(out->error)});
    std::vector<std::uint8_t>& buffer = out->buffer;
    DWORD available = out->available, got = out->got;
    if (available == 0 || got == 0) return finish({});
    buffer.resize(got);
    return {BodyRead::Kind::data, std::move(buffer), {}};
  }

  void abort() noexcept override {
    handles_->close();
    worker_->stop();
    if (!finished_) finished_ = BodyRead{BodyRead::Kind::error, {}, "aborted"};
  }

 private:
  BodyRead finish(BodyRead r) {
    handles_->close();
    worker_->stop();
    finished_ = r;
    return r;
  }

  std::shared_ptr<RequestHandles> handles_;
  std::shared_ptr<Worker> worker_;
  std::optional<BodyRead> finished_;
};

std::optional<std::wstring> queryHeader(HINTERNET request, DWORD which) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  value.resize(size / sizeof(wchar_t));
  return value;
}

[[noreturn]] void raiseFor(DWORD error, const char* step) {
  if (auto kind = transportFailureKind(error))
    throw HttpTransportException(*kind, errorMessage(error));
  throw std::runtime_error(std::string(step) + " failed: " + errorMessage(error));
}

// True when the response came over TLS from a server that showed its certificate. Through a
// proxy, an https response without one is the proxy's own answer to the tunnel request.
bool cameFromTheServer(HINTERNET request) {
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof(cert);
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert)
    return false;
  CertFreeCertificateContext(cert);
  return true;
}

std::optional<DWORD> statusOf(HINTERNET request) {
  DWORD status = 0;
  DWORD size = sizeof(status);
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  return status;
}

// The login schemes a proxy asked for with a 407, or none when this was no proxy challenge.
// Windows returns the proxy's 407 as the response; Wine fails the request (it goes on with its
// TLS handshake) but keeps the proxy's Proxy-Authenticate headers on the request.
std::optional<DWORD> proxyChallenge(HINTERNET request, bool responded, bool secure) {
  if (responded) {
    if (statusOf(request) != 407u || (secure && cameFromTheServer(request))) return std::nullopt;
  }
  DWORD offered = 0, first = 0, target = 0;
  if (!WinHttpQueryAuthSchemes(request, &offered, &first, &target))
    return responded ? std::optional<DWORD>(0) : std::nullopt;
  if (target != WINHTTP_AUTH_TARGET_PROXY) return std::nullopt;
  return offered;
}

// Default credentials may be used for proxy authentication only. Newer SDK headers name this
// value (and make it the highest the option takes); mingw-w64's winhttp.h does not yet.
constexpr DWORD kAutologonProxyOnly = 3;

// What get() asks of every route.
struct Target {
  std::wstring host;
  std::wstring object;
  INTERNET_PORT port = 0;
  bool secure = false;
  std::wstring headerBlock;
};

}  // namespace

struct RealHttpTransport::Impl {
  Impl(ProxySystem* system, ProxyPolicyRead policy)
      : ownProxySystem(WinHttpProxySystem::Options{
            .loginToDetectedProxyAllowed = [this] { return loginToDetectedProxyAllowed(); }}),
        chooser(system ? *system : ownProxySystem, std::move(policy)) {}

  SetRequestOption setOption;
  SetRequestCredentials setCredentials;
  std::function<bool()> loginToDetectedProxyAllowed;
  std::mutex mutex;
  std::map<std::wstring, WinHttpHandle> sessions;  // by proxy ("" = direct)
  std::list<std::weak_ptr<RequestHandles>> requests;
  bool closed = false;
  WinHttpProxySystem ownProxySystem;
  ProxyChooser chooser;

  std::optional<HttpExchange> attempt(const ProxyRoute& route, ProxySource source,
                                      const Target& target, Millis wait);
  void answerProxyChallenge(HINTERNET request, std::uint32_t offered, ProxySource source);

  HINTERNET session(const std::optional<std::string>& proxy) {
    std::wstring key = proxy ? widen(*proxy) : std::wstring();
    auto it = sessions.find(key);
    if (it != sessions.end()) return it->second.get();
    // No agent of its own: the caller's User-Agent header is the only one sent.
    WinHttpHandle s(proxy ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, key.c_str(),
                                        WINHTTP_NO_PROXY_BYPASS, 0)
                          : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!s) raiseFor(GetLastError(), "WinHttpOpen");
    return sessions.emplace(key, std::move(s)).first->second.get();
  }
};

RealHttpTransport::RealHttpTransport(SetRequestOption setOption)
    : RealHttpTransport(Options{.setOption = std::move(setOption)}) {}

RealHttpTransport::RealHttpTransport(Options options)
    : impl_(std::make_unique<Impl>(options.proxySystem, std::move(options.proxyPolicy))) {
  impl_->setOption =
      options.setOption
          ? std::move(options.setOption)
          : [](void* request, std::uint32_t option, void* buffer, std::uint32_t length) {
              return WinHttpSetOption(request, option, buffer, length) != FALSE;
            };
  impl_->setCredentials = options.setCredentials
                              ? std::move(options.setCredentials)
                              : [](void* request, std::uint32_t target, std::uint32_t scheme) {
                                  return WinHttpSetCredentials(request, target, scheme, nullptr,
                                                               nullptr, nullptr) != FALSE;
                                };
  impl_->loginToDetectedProxyAllowed = options.loginToDetectedProxyAllowed
                                           ? std::move(options.loginToDetectedProxyAllowed)
                                           : [] { return false; };
}

RealHttpTransport::~RealHttpTransport() { close(); }

std::optional<HttpExchange> RealHttpTransport::get(const std::string& uri,
                                                   const HttpHeaders& headers, Millis wait) {
  detail::Deadline deadline(wait);
  std::wstring wuri = widen(uri);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wuri.c_str(), static_cast<DWORD>(wuri.size()), 0, &parts))
    throw std::invalid_argument("not an absolute URL: " + uri);
  std::wstring scheme(parts.lpszScheme, parts.dwSchemeLength);
  Target target;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.object = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                  std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.object.empty()) target.object = L"/";
  target.port = parts.nPort;
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

  for (const auto& [name, value] : headers) {
    // A line break in a header would let one header smuggle in others.
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
      throw std::invalid_argument("header with a line break: " + name);
    target.headerBlock += widen(name) + L": " + widen(value) + L"\r\n";
  }
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) throw std::runtime_error("HTTP transport already closed");
  }
  // The choice may wait for a proxy script; it takes its time out of this request's wait.
  ProxyPlan plan =
      impl_->chooser.planFor(uri, narrow(scheme), narrow(target.host), target.port, wait);
  return getThroughPlan(plan, [&](const ProxyRoute& route) {
    return impl_->attempt(route, plan.source, target, deadline.remaining());
  });
}

// Readies the one retry after a proxy's 407: the user's Windows login for the proxy alone, or a
// refusal that ends the request. The policy set here is what keeps the login from the server: a
// server (or a TLS-terminating box) that answers the retry with an NTLM or Negotiate challenge
// must get a 401 back to the caller, never the user's login.
void RealHttpTransport::Impl::answerProxyChallenge(HINTERNET request, std::uint32_t offered,
                                                   ProxySource source) {
  ProxyLogonDecision decision = decideProxyLogon(offered, source, loginToDetectedProxyAllowed());
  if (decision.refusal == ProxyLogonRefusal::detectedProxy)
    throw HttpTransportException("connect",
                                 "the proxy was found by auto-detection and no policy allows the "
                                 "Windows login to it",
                                 kProxyAuthDetectedDefect);
  if (!decision.scheme)
    throw HttpTransportException(
        "connect", "the proxy asks for a login other than the Windows login", kProxyAuthDefect);
  // Proxy-only is the value Microsoft's headers name for this. A Windows that does not know it
  // refuses it; Medium, the platform's default, is then used: it may still answer a server that
  // Windows counts as on the local intranet (the administrator's guide says so), never one
  // outside. Low, which answers every server, is never used.
  DWORD policy = kAutologonProxyOnly;
  if (!setOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &policy, sizeof(policy))) {
    policy = WINHTTP_AUTOLOGON_SECURITY_LEVEL_MEDIUM;
    if (!setOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &policy, sizeof(policy))) {
      DWORD error = GetLastError();
      throw HttpTransportException(
          "connect", "the logon policy for the proxy could not be set: " + errorMessage(error),
          kProxyAuthDefect);
    }
  }
  if (!setCredentials(request, WINHTTP_AUTH_TARGET_PROXY, *decision.scheme)) {
    DWORD error = GetLastError();
    throw HttpTransportException(
        "connect", "the proxy login could not be set: " + errorMessage(error), kProxyAuthDefect);
  }
}

std::optional<HttpExchange> RealHttpTransport::Impl::attempt(const ProxyRoute& route,
                                                             ProxySource source,
                                                             const Target& target, Millis wait) {
  detail::Deadline deadline(wait);
  const bool secure = target.secure;
  auto handles = std::make_shared<RequestHandles>();
  {
    std::lock_guard lock(mutex);
    if (closed) throw std::runtime_error("HTTP transport already closed");
    HINTERNET s = session(route.proxy);
    handles->connect.reset(WinHttpConnect(s, target.host.c_str(), target.port, 0));
    if (!handles->connect) raiseFor(GetLastError(), "WinHttpConnect");
    handles->request.reset(WinHttpOpenRequest(
        handles->connect.get(), L"GET", target.object.c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
    if (!handles->request) {
      DWORD error = GetLastError();
      handles->close();
      raiseFor(error, "WinHttpOpenRequest");
    }
    std::erase_if(requests, [](const auto& w) { return w.expired(); });
    requests.push_back(handles);
  }

  HINTERNET request = handles->request.get();
  // Redirects are followed by the caller, through the URL guard and its hop limit. Were WinHTTP to
  // follow them itself, the request and its install id could reach another host: a request whose
  // redirects cannot be turned off is never sent. (Wine never fails this call; a test double does.)
  // NTLM, and Negotiate that falls back to it, log in a connection, not a request: a proxy's 407
  // and the retry that answers it must travel on one connection, which needs keep-alive (WinHTTP
  // fails NTLM without it). A direct request keeps none and starts on a connection of its own.
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  if (!route.proxy) features |= WINHTTP_DISABLE_KEEP_ALIVE;
  if (!setOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features))) {
    DWORD error = GetLastError();
    handles->close();
    raiseFor(error, "turning off WinHTTP's own redirects");
  }
  // The user's Windows login goes to nobody unless a proxy asks for it below; a request whose
  // policy cannot be set is not sent, since the default policy may hand it to intranet hosts.
  DWORD logonPolicy = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  if (!setOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &logonPolicy, sizeof(logonPolicy))) {
    DWORD error = GetLastError();
    handles->close();
    raiseFor(error, "setting the logon policy");
  }
  // The worker's wait ends every call; the platform time-outs only bound how long an abandoned
  // call may keep its worker, and Wine takes them only when they are set before sending.
  DWORD backup = static_cast<DWORD>(std::min<long long>(wait.count() + 1000, 0x7fffffff));
  WinHttpSetTimeouts(request, static_cast<int>(backup), static_cast<int>(backup),
                     static_cast<int>(backup), static_cast<int>(backup));
  // Unchecked on purpose: the deadline is the worker's wait, and these only shorten the life of an
  // abandoned call.
  (void)setOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &backup, sizeof(backup));
  if (!target.headerBlock.empty() &&
      !WinHttpAddRequestHeaders(request, target.headerBlock.c_str(), static_cast<DWORD>(-1),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    DWORD error = GetLastError();
    handles->close();
    raiseFor(error, "WinHttpAddRequestHeaders");
  }

  auto worker = Worker::start();
  auto fail = [&] {
    handles->close();
    worker->stop();
  };
  struct Outcome {
    BOOL ok = FALSE;
    DWORD error = 0;
  };
  // A proxy that asks for a login is answered once, with the logged-on user's credentials.
  for (bool retried = false;; retried = true) {
    auto out = std::make_shared<Outcome>();
    bool inTime = worker->run(
        [out, handles] {
          bool called = handles->call([&](HINTERNET r) {
            out->ok = WinHttpSendRequest(r, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                         WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
                      WinHttpReceiveResponse(r, nullptr);
            if (!out->ok) out->error = GetLastError();
          });
          if (!called) out->error = ERROR_WINHTTP_OPERATION_CANCELLED;
        },
        deadline.remaining());
    if (!inTime || (!out->ok && isTimeoutCode(out->error))) {
      fail();
      return std::nullopt;
    }
    if (route.proxy) {
      if (auto offered = proxyChallenge(request, out->ok, secure)) {
        if (retried) {
          fail();
          throw HttpTransportException("connect", "the proxy refused authentication",
                                       kProxyAuthDefect);
        }
        try {
          answerProxyChallenge(request, *offered, source);
        } catch (...) {
          fail();
          throw;
        }
        continue;
      }
      if (out->ok && secure && !cameFromTheServer(request)) {
        // The proxy's own answer to the tunnel request (a refusal or a redirect of its own).
        auto status = statusOf(request);
        fail();
        throw HttpTransportException("connect",
                                     "the proxy answered " + std::to_string(status.value_or(0)),
                                     kProxyRefusedDefect);
      }
    }
    if (!out->ok) {
      fail();
      raiseFor(out->error, "request");
    }
    break;
  }

  auto status = statusOf(request);
  if (!status) {
    DWORD error = GetLastError();
    fail();
    raiseFor(error, "reading the status");
  }
  HttpExchange exchange;
  exchange.statusCode = static_cast<int>(*status);
  if (auto location = queryHeader(request, WINHTTP_QUERY_LOCATION))
    exchange.location = narrow(*location);
  if (auto etag = queryHeader(request, WINHTTP_QUERY_ETAG)) exchange.etag = narrow(*etag);
  if (auto modified = queryHeader(request, WINHTTP_QUERY_LAST_MODIFIED))
    exchange.lastModified = narrow(*modified);
  if (auto range = queryHeader(request, WINHTTP_QUERY_CONTENT_RANGE))
    exchange.contentRange = narrow(*range);
  exchange.body = std::make_unique<WinHttpBody>(handles, worker);
  return exchange;
}

void RealHttpTransport::close() noexcept {
  if (!impl_) return;
  std::lock_guard lock(impl_->mutex);
  if (impl_->closed) return;
  impl_->closed = true;
  bool abandonedCalls = false;
  for (auto& w : impl_->requests) {
    if (auto h = w.lock()) {
      h->close();
      abandonedCalls = abandonedCalls || h->isInCall();
    }
  }
  impl_->requests.clear();
  // A session stays open while an abandoned call may still be inside one of its requests; the
  // end of the process reclaims it.
  if (abandonedCalls)
    for (auto& [key, session] : impl_->sessions) (void)session.release();
  impl_->sessions.clear();
}

}  // namespace varnel2::launcher
