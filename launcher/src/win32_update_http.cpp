// RealHttpTransport on WinHTTP in synchronous mode. WinHTTP under Wine does not honour a change of
// the receive time-out between reads and can block inside a read, so every blocking call runs on
// a worker thread while the caller waits only as long as it may; when the time is up the caller
// closes the request handle and goes on.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "update_http.h"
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

std::optional<std::string> environmentVariable(const std::string& name) {
  std::wstring wname = widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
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

}  // namespace

struct RealHttpTransport::Impl {
  SetRequestOption setOption;
  std::mutex mutex;
  std::map<std::wstring, WinHttpHandle> sessions;  // by proxy ("" = direct)
  std::list<std::weak_ptr<RequestHandles>> requests;
  bool closed = false;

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

RealHttpTransport::RealHttpTransport(SetRequestOption setOption) : impl_(std::make_unique<Impl>()) {
  impl_->setOption =
      setOption ? std::move(setOption)
                : [](void* request, std::uint32_t option, void* buffer, std::uint32_t length) {
                    return WinHttpSetOption(request, option, buffer, length) != FALSE;
                  };
}

RealHttpTransport::~RealHttpTransport() { close(); }

std::optional<HttpExchange> RealHttpTransport::get(const std::string& uri,
                                                   const HttpHeaders& headers, Millis wait) {
  std::wstring wuri = widen(uri);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wuri.c_str(), static_cast<DWORD>(wuri.size()), 0, &parts))
    throw std::invalid_argument("not an absolute URL: " + uri);
  std::wstring scheme(parts.lpszScheme, parts.dwSchemeLength);
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring object = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                        std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (object.empty()) object = L"/";
  bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

  std::wstring headerBlock;
  for (const auto& [name, value] : headers) {
    // A line break in a header would let one header smuggle in others.
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
      throw std::invalid_argument("header with a line break: " + name);
    headerBlock += widen(name) + L": " + widen(value) + L"\r\n";
  }

  auto handles = std::make_shared<RequestHandles>();
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) throw std::runtime_error("HTTP transport already closed");
    auto proxy = chooseProxy(narrow(scheme), narrow(host), parts.nPort, environmentVariable);
    HINTERNET session = impl_->session(proxy);
    handles->connect.reset(WinHttpConnect(session, host.c_str(), parts.nPort, 0));
    if (!handles->connect) raiseFor(GetLastError(), "WinHttpConnect");
    handles->request.reset(WinHttpOpenRequest(
        handles->connect.get(), L"GET", object.c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
    if (!handles->request) {
      DWORD error = GetLastError();
      handles->close();
      raiseFor(error, "WinHttpOpenRequest");
    }
    std::erase_if(impl_->requests, [](const auto& w) { return w.expired(); });
    impl_->requests.push_back(handles);
  }

  HINTERNET request = handles->request.get();
  // Redirects are followed by the caller, through the URL guard and its hop limit. Were WinHTTP to
  // follow them itself, the request and its install id could reach another host: a request whose
  // redirects cannot be turned off is never sent. (Wine never fails this call; a test double does.)
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_KEEP_ALIVE;
  if (!impl_->setOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features))) {
    DWORD error = GetLastError();
    handles->close();
    raiseFor(error, "turning off WinHTTP's own redirects");
  }
  // The worker's wait ends every call; the platform time-outs only bound how long an abandoned
  // call may keep its worker, and Wine takes them only when they are set before sending.
  DWORD backup = static_cast<DWORD>(std::min<long long>(wait.count() + 1000, 0x7fffffff));
  WinHttpSetTimeouts(request, static_cast<int>(backup), static_cast<int>(backup),
                     static_cast<int>(backup), static_cast<int>(backup));
  // Unchecked on purpose: the deadline is the worker's wait, and these only shorten the life of an
  // abandoned call.
  (void)impl_->setOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &backup, sizeof(backup));
  if (!headerBlock.empty() &&
      !WinHttpAddRequestHeaders(request, headerBlock.c_str(), static_cast<DWORD>(-1),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    DWORD error = GetLastError();
    handles->close();
    raiseFor(error, "WinHttpAddRequestHeaders");
  }

  auto worker = Worker::start();
  struct Outcome {
    BOOL ok = FALSE;
    DWORD error = 0;
  };
  auto out = std::make_shared<Outcome>();
  bool inTime = worker->run(
      [out, handles] {
        bool called = handles->call([&](HINTERNET r) {
          out->ok = WinHttpSendRequest(r, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                                       0, 0, 0) &&
                    WinHttpReceiveResponse(r, nullptr);
          if (!out->ok) out->error = GetLastError();
        });
        if (!called) out->error = ERROR_WINHTTP_OPERATION_CANCELLED;
      },
      wait);
  BOOL ok = out->ok;
  DWORD error = out->error;
  if (!inTime || (!ok && isTimeoutCode(error))) {
    handles->close();
    worker->stop();
    return std::nullopt;
  }
  if (!ok) {
    handles->close();
    worker->stop();
    raiseFor(error, "request");
  }

  DWORD status = 0;
  DWORD size = sizeof(status);
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    error = GetLastError();
    handles->close();
    worker->stop();
    raiseFor(error, "reading the status");
  }
  HttpExchange exchange;
  exchange.statusCode = static_cast<int>(status);
  if (auto location = queryHeader(request, WINHTTP_QUERY_LOCATION))
    exchange.location = narrow(*location);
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
