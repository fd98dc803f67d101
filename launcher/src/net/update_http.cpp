/*
 * Implements the updater's HTTP requests on top of the abstract HttpTransport: header helpers,
 * picking a proxy from environment variables, mapping platform error codes to failure kinds, and
 * two bounded GET loops. fetchManifest and downloadPayload each start one Deadline that covers
 * every redirect hop and every body read. A redirect or non-200 answer is drained before the loop
 * moves on or gives up, and a failed body read aborts the exchange. fetchManifest gathers a capped
 * body in memory; downloadPayload gets its answer through requestPayload, then streams it into a
 * PayloadSink and checks the exact expected size. Expected failures come back as result values
 * carrying a short detail word.
 */
#include "net/update_http.h"

#include <algorithm>
#include <filesystem>

#include "base/crash_point.h"
#include "varnel2_build_config.h"

namespace varnel2::launcher {

namespace {

// The four-iterator std::equal gives false when the lengths differ, so "Accept" never matches
// "Accept-Encoding". Case folding covers ASCII letters only.
bool sameHeaderName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Every 3xx counts, 304 included; one without a location header ends the fetch as a refused
// redirect.
bool isRedirect(int status) { return status >= 300 && status <= 399; }

}  // namespace

void setHeader(HttpHeaders& headers, std::string_view name, std::string_view value) {
  // Removes every entry with this name, so duplicates collapse to one, and the new value moves to
  // the end of the list.
  std::erase_if(headers, [&](const auto& h) { return sameHeaderName(h.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

std::string updaterUserAgent() {
  return std::string("Varnel2-Updater/") + VARNEL2_LAUNCHER_RELEASE_VERSION;
}

namespace {

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Strips only spaces and tabs. A value made only of blanks comes back empty, which firstSet treats
// as unset.
std::string trimmed(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// The lower-case name wins when both are set. With http_proxy="  " and HTTP_PROXY="p:8080", the
// blank one is skipped and the result is "p:8080".
std::optional<std::string> firstSet(const EnvLookup& env, const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    auto v = env(name);
    if (v && !trimmed(*v).empty()) return trimmed(*v);
  }
  return std::nullopt;
}

// The host is lower-cased and loses trailing dots, so "Example.COM." matches the entry
// "example.com".
bool bypassesProxy(std::string_view host, int port, const std::string& list) {
  std::string h = lowerAscii(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  std::size_t start = 0;
  // Entries are split on commas and on spaces, and runs of separators give empty entries that are
  // skipped. Once the last entry is read, start becomes size+1 and the loop ends; an empty list
  // makes one empty pass.
  while (start <= list.size()) {
    std::size_t end = list.find_first_of(", ", start);
    if (end == std::string::npos) end = list.size();
    std::string entry = lowerAscii(list.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An entry may name a port ("host:8443", "[::1]:8443"); a bare IPv6 literal has no port.
    auto colon = entry.rfind(':');
    auto bracket = entry.rfind(']');
    // Trailing digits after the last colon are a port only when that colon follows "]" or is the
    // sole colon. "[::1]:8443" is port form, while "::1" and "host:" stay whole host entries.
    bool portForm =
        colon != std::string::npos && colon + 1 < entry.size() &&
        entry.find_first_not_of("0123456789", colon + 1) == std::string::npos &&
        (bracket != std::string::npos ? colon == bracket + 1 : entry.find(':') == colon);
    if (portForm) {
      // Ports are compared as decimal text, so the entry "host:08443" never matches port 8443,
      // whose text is "8443".
      if (std::to_string(port) != entry.substr(colon + 1)) continue;
      entry.resize(colon);
    }
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (entry.empty()) continue;
    if (h == entry) return true;
    // A suffix match needs a dot boundary: "example.com" matches "a.example.com" but not
    // "badexample.com".
    if (h.size() > entry.size() && h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
        h[h.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace

// Only http and https look up a proxy. Any other scheme, no proxy variable, or a no_proxy hit
// means the request goes direct.
std::optional<std::string> chooseProxy(std::string_view scheme, std::string_view host, int port,
                                       const EnvLookup& env) {
  std::string s = lowerAscii(scheme);
  std::optional<std::string> value;
  if (s == "https")
    value = firstSet(env, "https_proxy", "HTTPS_PROXY");
  else if (s == "http")
    value = firstSet(env, "http_proxy", "HTTP_PROXY");
  if (!value) return std::nullopt;
  if (bypassedByNoProxy(host, port, env)) return std::nullopt;

  std::string_view v = *value;
  if (auto sep = v.find("://"); sep != std::string_view::npos) {
    std::string proxyScheme = lowerAscii(v.substr(0, sep));
    if (proxyScheme != "http" && proxyScheme != "https") return std::nullopt;
    v.remove_prefix(sep + 3);
  }
  v = v.substr(0, v.find_first_of("/?#"));
  if (auto at = v.rfind('@'); at != std::string_view::npos) v.remove_prefix(at + 1);
  // An empty host, or a value that starts with a bare ":port", gives none, so the request goes
  // direct.
  if (v.empty() || v.front() == ':') return std::nullopt;
  return std::string(v);
}

bool bypassedByNoProxy(std::string_view host, int port, const EnvLookup& env) {
  auto list = firstSet(env, "no_proxy", "NO_PROXY");
  return list && bypassesProxy(host, port, *list);
}

std::optional<std::string> transportFailureKind(std::uint32_t code) {
  switch (code) {
    case 12007:  // ERROR_WINHTTP_NAME_NOT_RESOLVED
    case 11001:  // WSAHOST_NOT_FOUND
    case 11002:  // WSATRY_AGAIN
    case 11004:  // WSANO_DATA
      return "dns";
    case 12029:  // ERROR_WINHTTP_CANNOT_CONNECT
    case 12030:  // ERROR_WINHTTP_CONNECTION_ERROR
    case 12031:  // connection reset
    case 10050:  // WSAENETDOWN
    case 10051:  // WSAENETUNREACH
    case 10053:  // WSAECONNABORTED
    case 10054:  // WSAECONNRESET
    case 10061:  // WSAECONNREFUSED
    case 10065:  // WSAEHOSTUNREACH
      return "connect";
    case 12157:  // ERROR_WINHTTP_SECURE_CHANNEL_ERROR (Wine: untrusted or mismatched certificate)
    case 12175:  // ERROR_WINHTTP_SECURE_FAILURE
    case 12037:  // ERROR_WINHTTP_SECURE_CERT_DATE_INVALID
    case 12038:  // ERROR_WINHTTP_SECURE_CERT_CN_INVALID
    case 12044:  // ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED
    case 12045:  // ERROR_WINHTTP_SECURE_INVALID_CA
    case 12057:  // ERROR_WINHTTP_SECURE_CERT_REV_FAILED
    case 12169:  // ERROR_WINHTTP_SECURE_INVALID_CERT
    case 12170:  // ERROR_WINHTTP_SECURE_CERT_REVOKED
    case 12179:  // ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE
      return "tls";
    // Codes outside these lists are not treated as a failure to reach the server, and the caller
    // decides what they mean.
    default: return std::nullopt;
  }
}

bool isTimeoutCode(std::uint32_t code) {
  return code == 12002 /* ERROR_WINHTTP_TIMEOUT */ || code == 10060 /* WSAETIMEDOUT */;
}

// what() joins only the kind and the message. The defect appears only through detail().
HttpTransportException::HttpTransportException(std::string kind, std::string message,
                                               std::string defect)
    : std::runtime_error("HttpTransportException(" + kind + ": " + message + ")"),
      kind_(std::move(kind)),
      message_(std::move(message)),
      defect_(std::move(defect)) {}

namespace detail {

Deadline::Deadline(Millis total) : end_(std::chrono::steady_clock::now() + total) {}

Millis Deadline::remaining() const {
  // Rounds up, so 0.4 ms left gives 1 ms rather than 0. Once the end has passed, the result is
  // still 1 ms, so callers must use expired() to see that the budget is spent.
  auto left = std::chrono::ceil<Millis>(end_ - std::chrono::steady_clock::now());
  return left > Millis(0) ? left : Millis(1);
}

bool Deadline::expired() const { return std::chrono::steady_clock::now() >= end_; }

}  // namespace detail

// Only reaching the body's end returns without an abort. An error, a timeout, a spent budget or
// any exception falls through to exchange.abort(). A missing body returns at once.
void _drain(HttpExchange& exchange, Millis timeout) noexcept {
  try {
    if (!exchange.body) return;
    detail::Deadline deadline(timeout);
    for (;;) {
      BodyRead r = exchange.body->next(deadline.remaining());
      if (r.kind == BodyRead::Kind::end) return;
      if (r.kind != BodyRead::Kind::data || deadline.expired()) break;
    }
  } catch (...) {
  }
  exchange.abort();
}

// success leaves code unset and fail leaves bytes unset, so callers tell the two apart by whether
// bytes is set.
ManifestFetchResult ManifestFetchResult::success(std::vector<std::uint8_t> body) {
  ManifestFetchResult r;
  r.bytes = std::move(body);
  return r;
}

ManifestFetchResult ManifestFetchResult::fail(UpdateCode code, std::optional<std::string> detail) {
  ManifestFetchResult r;
  r.code = code;
  r.detail = std::move(detail);
  return r;
}

HttpHeaders defaultDocumentHeaders() {
  return {{"Accept", "application/json"}, {"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
}

ManifestFetchResult fetchManifest(HttpTransport& transport, const std::string& uri,
                                  const RedirectGuard& guard, const HttpHeaders& headers,
                                  std::size_t maxBytes, FetchLimits limits) {
  // One budget covers every hop, every head wait and every body read.
  detail::Deadline deadline(limits.total);
  HttpHeaders request = headers;
  // Replaces any User-Agent the caller passed, in any letter case.
  setHeader(request, "User-Agent", updaterUserAgent());
  std::string current = uri;
  // Hop 0 is the first request. A redirect is refused when hops equals kMaxRedirects (3), so at
  // most three redirects are followed and at most four requests are made.
  for (int hops = 0;; ++hops) {
    std::optional<HttpExchange> exchange;
    try {
      exchange = transport.get(current, request, deadline.remaining());
    } catch (const HttpTransportException& e) {
      // The detail is the exception's kind, or "kind:defect", for example "connect:proxy-auth".
      return ManifestFetchResult::fail(UpdateCode::noManifest, e.detail());
    }
    // No exchange means the response head did not arrive within the remaining budget.
    if (!exchange) return ManifestFetchResult::fail(UpdateCode::noManifest, "timeout");

    if (isRedirect(exchange->statusCode)) {
      // The redirect body is drained before the target is judged, so a refused redirect leaves no
      // half-read body behind.
      _drain(*exchange, deadline.remaining());
      if (!exchange->location || hops == kMaxRedirects)
        return ManifestFetchResult::fail(UpdateCode::redirectRefused, "hops");
      if (!guard(*exchange->location))
        return ManifestFetchResult::fail(UpdateCode::redirectRefused, "guard");
      current = *exchange->location;
      continue;
    }
    // Any status other than 200 fails, including 204 or 206, with the number as the detail, for
    // example "204".
    if (exchange->statusCode != 200) {
      _drain(*exchange, deadline.remaining());
      return ManifestFetchResult::fail(UpdateCode::httpStatus,
                                       std::to_string(exchange->statusCode));
    }

    std::vector<std::uint8_t> body;
    for (;;) {
      BodyRead r = exchange->body->next(deadline.remaining());
      switch (r.kind) {
        case BodyRead::Kind::data:
          // Never hold more than the cap plus the one chunk that crossed it.
          body.insert(body.end(), r.bytes.begin(), r.bytes.end());
          // A body of exactly maxBytes is accepted. With the 65536 cap, 65000 bytes followed by a
          // 1000-byte chunk gives 66000 and fails.
          if (body.size() > maxBytes) {
            exchange->abort();
            return ManifestFetchResult::fail(UpdateCode::manifestTooBig);
          }
          // Data that keeps arriving never lets a wait run out, so the limit is checked here too.
          if (deadline.expired()) {
            exchange->abort();
            return ManifestFetchResult::fail(UpdateCode::noManifest, "timeout");
          }
          break;
        case BodyRead::Kind::end: return ManifestFetchResult::success(std::move(body));
        case BodyRead::Kind::error:
          exchange->abort();
          return ManifestFetchResult::fail(UpdateCode::noManifest, "stream");
        case BodyRead::Kind::timeout:
          exchange->abort();
          return ManifestFetchResult::fail(UpdateCode::noManifest, "timeout");
      }
    }
  }
}

namespace {

std::filesystem::path pathFromUtf8(const std::string& text) {
  // The narrow string is copied byte for byte into a u8string, so the path is read as UTF-8 and
  // not in the process's narrow code page.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

FilePayloadSink::FilePayloadSink(const std::string& path)
    : out_(pathFromUtf8(path), std::ios::binary | std::ios::out | std::ios::trunc) {
  if (!out_.is_open()) throw std::runtime_error("cannot open " + path + " for writing");
}

void FilePayloadSink::add(const std::uint8_t* data, std::size_t size) {
  out_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out_) throw std::runtime_error("write to the payload file failed");
}

void FilePayloadSink::close() {
  if (!out_.is_open()) return;
  out_.flush();
  // The flush state is kept before close(), so the file is closed even when the flush failed, and
  // that failure is thrown afterwards.
  bool flushed = static_cast<bool>(out_);
  out_.close();
  if (!flushed) throw std::runtime_error("flush of the payload file failed");
}

DownloadResult DownloadResult::success(std::int64_t bytes) {
  DownloadResult r;
  r.ok = true;
  r.bytesWritten = bytes;
  return r;
}

DownloadResult DownloadResult::fail(UpdateCode code, std::string detail, std::int64_t bytes) {
  DownloadResult r;
  r.code = code;
  r.detail = std::move(detail);
  r.bytesWritten = bytes;
  return r;
}

namespace {

// Used on failure paths, where a close error must not hide the failure being reported.
void closeQuietly(PayloadSink& sink) noexcept {
  try {
    sink.close();
  } catch (...) {
  }
}

}  // namespace

// Returns the first non-redirect answer whatever its status; the code in that result means nothing
// and callers check statusCode. A missing location, the hop limit and a guard refusal all share
// the detail "hop".
PayloadRequest requestPayload(HttpTransport& transport, const std::string& uri,
                              const HttpHeaders& headers, const RedirectGuard& guard,
                              const detail::Deadline& deadline) {
  std::string current = uri;
  for (int hops = 0;; ++hops) {
    std::optional<HttpExchange> exchange;
    try {
      exchange = transport.get(current, headers, deadline.remaining());
    } catch (const HttpTransportException& e) {
      return {std::nullopt, UpdateCode::downloadFailed, e.detail()};
    }
    if (!exchange) return {std::nullopt, UpdateCode::downloadFailed, "timeout"};
    if (!isRedirect(exchange->statusCode))
      return {std::move(exchange), UpdateCode::downloadFailed, {}};
    _drain(*exchange, deadline.remaining());
    if (!exchange->location || hops == kMaxRedirects || !guard(*exchange->location))
      return {std::nullopt, UpdateCode::redirectRefused, "hop"};
    current = *exchange->location;
  }
}

DownloadResult downloadPayload(HttpTransport& transport, const std::string& uri,
                               std::int64_t expectedSize, PayloadSink& sink,
                               const RedirectGuard& guard, DownloadLimits limits) {
  detail::Deadline deadline(limits.total);
  // Identity encoding keeps the received byte count comparable with expectedSize.
  HttpHeaders request{{"Accept-Encoding", "identity"}, {"User-Agent", updaterUserAgent()}};
  std::int64_t written = 0;
  // written is captured by reference, so every failure reports the bytes the sink had accepted up
  // to that point.
  auto fail = [&](UpdateCode code, std::string detail) {
    closeQuietly(sink);
    return DownloadResult::fail(code, std::move(detail), written);
  };

  PayloadRequest asked = requestPayload(transport, uri, request, guard, deadline);
  if (!asked.exchange) return fail(asked.code, std::move(asked.detail));
  std::optional<HttpExchange>& exchange = asked.exchange;
  // A 206 or any other non-200 answer fails as "status=206" and so on, after its body is drained.
  if (exchange->statusCode != 200) {
    _drain(*exchange, deadline.remaining());
    return fail(UpdateCode::downloadFailed, "status=" + std::to_string(exchange->statusCode));
  }

  // Body failures abort the exchange before the sink is closed, so a dead connection is never
  // left half-read behind a finished result.
  auto finish = [&](UpdateCode code, std::string detail) {
    exchange->abort();
    return fail(code, std::move(detail));
  };
  for (;;) {
    // Each wait is the shorter of the stall window and the remaining total. With a 30 s stall and
    // 5 s left, the wait is 5 s, and a timeout is then reported as "total".
    BodyRead r = exchange->body->next(std::min(limits.stall, deadline.remaining()));
    switch (r.kind) {
      case BodyRead::Kind::data: {
        auto n = static_cast<std::int64_t>(r.bytes.size());
        // Checked before writing, so the sink never receives more than expectedSize bytes. With
        // 100 expected, 90 written and a 20-byte chunk, the download fails with 90 bytes kept.
        if (written + n > expectedSize) return finish(UpdateCode::sizeMismatch, "overshoot");
        try {
          sink.add(r.bytes.data(), r.bytes.size());
        } catch (...) {
          return finish(UpdateCode::ioFailed, "io:write");
        }
        // Counts only bytes the sink accepted.
        written += n;
        VARNEL2_CRASH_POINT("download-partial");
        // Data that keeps arriving never lets a wait run out, so the limit is checked here too.
        if (deadline.expired()) return finish(UpdateCode::downloadFailed, "total");
        break;
      }
      // The body has ended, so there is no abort. A close error is ioFailed, and fewer bytes than
      // expected is "short".
      case BodyRead::Kind::end: try { sink.close();
        } catch (...) {
          return DownloadResult::fail(UpdateCode::ioFailed, "io:write", written);
        }
        if (written != expectedSize)
          return DownloadResult::fail(UpdateCode::sizeMismatch, "short", written);
        return DownloadResult::success(written);
      case BodyRead::Kind::error: return finish(UpdateCode::downloadFailed, "stream");
      case BodyRead::Kind::timeout:
        // Tells a spent total budget apart from a single wait that ran out.
        return finish(UpdateCode::downloadFailed, deadline.expired() ? "total" : "stall");
    }
  }
}

}  // namespace varnel2::launcher
