// HTTP GET for the updater: the narrow transport interface, the bounded fetch of a small signed
// document, and the streamed download of a payload archive.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/admin_policy.h"
#include "base/update_code.h"
#include "net/download_limits.h"

namespace varnel2::launcher {

using Millis = std::chrono::milliseconds;

// Request headers in the order given; names compare without regard to case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Sets a header, replacing any header of the same name (in any letter case).
void setHeader(HttpHeaders& headers, std::string_view name, std::string_view value);

// "Varnel2-Updater/<release>", sent with every request of the updater.
std::string updaterUserAgent();

// One step of reading a response body.
struct BodyRead {
  enum class Kind { data, end, error, timeout };
  Kind kind = Kind::end;
  std::vector<std::uint8_t> bytes;  // kind data: never empty
  std::string message;              // kind error: what the platform said
};

// The body of one response, read piece by piece.
class HttpBody {
 public:
  virtual ~HttpBody() = default;
  // Waits at most `wait` for the next piece. After a time-out or an error the connection is
  // torn down and every later call reports the same end.
  virtual BodyRead next(Millis wait) = 0;
  // Tears the connection down. Never throws; later calls do nothing.
  virtual void abort() noexcept = 0;
};

struct HttpExchange {
  int statusCode = 0;
  std::optional<std::string> location;  // the response's location header, as received
  std::unique_ptr<HttpBody> body;
  // What a resumed download checks; as received, none when absent.
  std::optional<std::string> etag;
  std::optional<std::string> lastModified;
  std::optional<std::string> contentRange;

  void abort() noexcept {
    if (body) body->abort();
  }
};

// A failure to reach the server: kind is "dns", "connect" or "tls". A proxy that refused the
// request adds a defect word ("proxy-auth" when it refused the user's login, "proxy-auth-detected"
// when a proxy found by auto-detection asked for a login no policy lets it have).
class HttpTransportException : public std::runtime_error {
 public:
  HttpTransportException(std::string kind, std::string message, std::string defect = {});
  const std::string& kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::string& defect() const { return defect_; }
  // The log detail: the kind, or "kind:defect".
  std::string detail() const { return defect_.empty() ? kind_ : kind_ + ":" + defect_; }

 private:
  std::string kind_;
  std::string message_;
  std::string defect_;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // GET of an absolute URI without following redirects and without decompression; the given
  // headers replace defaults of the same name. Waits at most `wait` for the response head and
  // gives none when it did not arrive in time. Throws HttpTransportException when the server
  // cannot be reached; any other failure is thrown unchanged.
  [[nodiscard]] virtual std::optional<HttpExchange> get(const std::string& uri,
                                                        const HttpHeaders& headers,
                                                        Millis wait) = 0;
  // Closes the client and forces every open connection shut. Never throws.
  virtual void close() noexcept = 0;
};

// The proxy for one request as WinHTTP takes it ("host" or "host:port"), or none to go direct.
// `env` reads one environment variable (none when unset). https_proxy/HTTPS_PROXY serve https
// URLs, http_proxy/HTTP_PROXY plain http; a host named in no_proxy/NO_PROXY (exactly, or as a
// domain suffix; "*" for all; an entry may carry ":port") goes direct. A proxy URL may carry a
// scheme (http or https), user information (dropped: WinHTTP takes none there) and a path
// (ignored); any other scheme, or a value without a host, means direct.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
[[nodiscard]] std::optional<std::string> chooseProxy(std::string_view scheme, std::string_view host,
                                                     int port, const EnvLookup& env);
// True when no_proxy/NO_PROXY exempts the host, with the same entry rules as above.
bool bypassedByNoProxy(std::string_view host, int port, const EnvLookup& env);

// The kind of an HttpTransportException for a WinHTTP or socket error code: "dns", "connect",
// "tls", or none when the code is not a failure to reach the server.
[[nodiscard]] std::optional<std::string> transportFailureKind(std::uint32_t code);

// True for the codes WinHTTP gives when a receive or connect time-out ran out.
bool isTimeoutCode(std::uint32_t code);

namespace detail {

// A total time budget started at construction. remaining() is never below 1 ms, so a nearly
// spent budget still yields a usable (tiny) time-out instead of "wait for ever".
class Deadline {
 public:
  explicit Deadline(Millis total);
  Millis remaining() const;
  bool expired() const;

 private:
  std::chrono::steady_clock::time_point end_;
};

}  // namespace detail

// Reads and discards the rest of a body within `timeout`; aborts the exchange when that fails or
// takes too long. Never throws.
void _drain(HttpExchange& exchange, Millis timeout) noexcept;

// Judges a redirect target exactly as received; true lets the client follow it.
using RedirectGuard = std::function<bool(const std::string& location)>;

struct ManifestFetchResult {
  std::optional<std::vector<std::uint8_t>> bytes;
  std::optional<UpdateCode> code;
  std::optional<std::string> detail;

  [[nodiscard]] static ManifestFetchResult success(std::vector<std::uint8_t> body);
  [[nodiscard]] static ManifestFetchResult fail(UpdateCode code,
                                                std::optional<std::string> detail = std::nullopt);
};

// Time limits of the network operations. The defaults are the product's; tests shorten them.
struct FetchLimits {
  Millis total{8000};
};
struct DownloadLimits {
  Millis total{kDownloadTotal};
  Millis stall{kDownloadStall};
};

#ifdef _WIN32
class ProxySystem;

// The transport on WinHTTP. One session per proxy setting (Wine honours only a proxy named when
// the session is opened). Blocking calls run on a worker thread per request, so a wait that runs
// out returns at once even when WinHTTP stays blocked; the request is then closed and abandoned.
class RealHttpTransport final : public HttpTransport {
 public:
  // WinHttpSetOption on a request handle: false with the reason in GetLastError. Tests hand in a
  // double, since Wine never fails the options that the guards rest on.
  using SetRequestOption =
      std::function<bool(void* request, std::uint32_t option, void* buffer, std::uint32_t length)>;
  // WinHttpSetCredentials on a request handle with the logged-on user's credentials (no name, no
  // password) for `target` and `scheme`: false with the reason in GetLastError. Tests hand in a
  // double to see what is asked for, since Wine makes no token from the user's login.
  using SetRequestCredentials =
      std::function<bool(void* request, std::uint32_t target, std::uint32_t scheme)>;

  struct Options {
    // Asked when a proxy asks for a login: whether the administrator's policy lets the Windows
    // login go to a proxy found by auto-detection. Unset means it does not.
    std::function<bool()> loginToDetectedProxyAllowed;
    SetRequestOption setOption;            // unset: WinHttpSetOption
    SetRequestCredentials setCredentials;  // unset: WinHttpSetCredentials
    // The platform's side of the proxy choice; unset: the process environment and the user's
    // Windows settings. Tests hand in a double for what Wine cannot stage (auto-detection).
    ProxySystem* proxySystem = nullptr;
    // The administrator's proxy policy, asked at the first request; unset: none.
    std::function<std::optional<ProxyPolicy>()> proxyPolicy;
  };

  explicit RealHttpTransport(SetRequestOption setOption = {});
  explicit RealHttpTransport(Options options);
  ~RealHttpTransport() override;
  RealHttpTransport(const RealHttpTransport&) = delete;
  RealHttpTransport& operator=(const RealHttpTransport&) = delete;

  [[nodiscard]] std::optional<HttpExchange> get(const std::string& uri, const HttpHeaders& headers,
                                                Millis wait) override;
  void close() noexcept override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
#endif

// The headers every document fetch sends unless the caller gives others.
HttpHeaders defaultDocumentHeaders();

inline constexpr std::size_t kManifestMaxBytes = 65536;
inline constexpr std::size_t kRevocationMaxBytes = 16384;
inline constexpr int kMaxRedirects = 3;

// Fetches a small document into memory: at most three guarded redirects, a byte cap, and one
// time limit over everything. Every expected failure is a result; other exceptions of the
// transport reach the caller.
[[nodiscard]] ManifestFetchResult fetchManifest(
    HttpTransport& transport, const std::string& uri, const RedirectGuard& guard,
    const HttpHeaders& headers = defaultDocumentHeaders(), std::size_t maxBytes = kManifestMaxBytes,
    FetchLimits limits = {});

// Where a payload download puts its bytes.
class PayloadSink {
 public:
  virtual ~PayloadSink() = default;
  // Writes the whole chunk or throws.
  virtual void add(const std::uint8_t* data, std::size_t size) = 0;
  // Flushes and closes; throws the flush error after closing anyway.
  virtual void close() = 0;
};

// Writes a payload to a file, created or emptied when the sink is made.
class FilePayloadSink final : public PayloadSink {
 public:
  // Opens the UTF-8 path for writing at once; throws std::runtime_error when that fails.
  explicit FilePayloadSink(const std::string& path);
  void add(const std::uint8_t* data, std::size_t size) override;
  void close() override;

 private:
  std::ofstream out_;
};

using PayloadSinkFactory = std::function<std::unique_ptr<PayloadSink>(const std::string& path)>;

struct DownloadResult {
  bool ok = false;
  std::optional<UpdateCode> code;
  std::optional<std::string> detail;
  std::int64_t bytesWritten = 0;

  [[nodiscard]] static DownloadResult success(std::int64_t bytes);
  [[nodiscard]] static DownloadResult fail(UpdateCode code, std::string detail, std::int64_t bytes);
};

// The first answer to a payload request that is no redirect, after at most three guarded
// redirects; or, without one, the failure as downloadPayload reports it.
struct PayloadRequest {
  std::optional<HttpExchange> exchange;
  UpdateCode code = UpdateCode::downloadFailed;
  std::string detail;
};
[[nodiscard]] PayloadRequest requestPayload(HttpTransport& transport, const std::string& uri,
                                            const HttpHeaders& headers, const RedirectGuard& guard,
                                            const detail::Deadline& deadline);

// Streams a payload of exactly `expectedSize` bytes into `sink`, following at most three guarded
// redirects. The sink is closed on every path that gives a result.
[[nodiscard]] DownloadResult downloadPayload(HttpTransport& transport, const std::string& uri,
                                             std::int64_t expectedSize, PayloadSink& sink,
                                             const RedirectGuard& guard,
                                             DownloadLimits limits = {});

}  // namespace varnel2::launcher
