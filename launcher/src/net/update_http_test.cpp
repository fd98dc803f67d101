#include "net/update_http.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace varnel2::launcher {
namespace {

// A scripted server: each URI answers with a status, an optional location and body pieces.
// This exercises the fetch and download rules; the real client is tested against real servers.
struct Script {
  int status = 200;
  std::optional<std::string> location;
  std::vector<BodyRead> pieces;  // ends with an implicit end
  Millis pace{0};                // how long each piece takes to arrive, whatever the caller's wait
};

BodyRead data(std::size_t n, std::uint8_t fill = 'x') {
  return {BodyRead::Kind::data, std::vector<std::uint8_t>(n, fill), {}};
}
BodyRead failure(BodyRead::Kind kind) { return {kind, {}, "scripted"}; }

class ScriptedBody : public HttpBody {
 public:
  ScriptedBody(std::deque<BodyRead> pieces, int* aborts, Millis pace = Millis(0))
      : pieces_(std::move(pieces)), aborts_(aborts), pace_(pace) {}
  BodyRead next(Millis) override {
    if (aborted_ || pieces_.empty()) return {};
    if (pace_ > Millis(0)) std::this_thread::sleep_for(pace_);
    BodyRead r = pieces_.front();
    pieces_.pop_front();
    return r;
  }
  void abort() noexcept override {
    if (!aborted_) ++*aborts_;
    aborted_ = true;
  }

 private:
  std::deque<BodyRead> pieces_;
  int* aborts_;
  Millis pace_;
  bool aborted_ = false;
};

class ScriptedTransport : public HttpTransport {
 public:
  std::map<std::string, Script> routes;
  std::optional<std::string> throwKind;  // every request fails with this transport error
  bool headTimesOut = false;
  std::vector<std::string> requested;
  std::vector<HttpHeaders> sentHeaders;
  int aborts = 0;

  std::optional<HttpExchange> get(const std::string& uri, const HttpHeaders& headers,
                                  Millis wait) override {
    EXPECT_GE(wait.count(), 1);
    requested.push_back(uri);
    sentHeaders.push_back(headers);
    if (throwKind) throw HttpTransportException(*throwKind, "scripted");
    if (headTimesOut) return std::nullopt;
    auto it = routes.find(uri);
    Script s = it == routes.end() ? Script{404, {}, {}} : it->second;
    HttpExchange ex;
    ex.statusCode = s.status;
    ex.location = s.location;
    ex.body = std::make_unique<ScriptedBody>(std::deque<BodyRead>(s.pieces.begin(), s.pieces.end()),
                                             &aborts, s.pace);
    return ex;
  }
  void close() noexcept override {}
};

const RedirectGuard acceptHttps = [](const std::string& url) {
  return url.rfind("https://h/", 0) == 0;
};

std::string hop(int i) { return "https://h/u/" + std::to_string(i); }

// A chain of `redirects` redirects from hop(0) ending at a 200 with `body` bytes.
ScriptedTransport chain(int redirects, std::size_t body = 3) {
  ScriptedTransport t;
  for (int i = 0; i < redirects; ++i) t.routes[hop(i)] = {302, hop(i + 1), {data(5)}};
  t.routes[hop(redirects)] = {200, {}, {data(body)}};
  return t;
}

TEST(FetchManifestOverScriptedTransport, FollowsThreeRedirectsAndRefusesAFourth) {
  auto three = chain(3);
  auto r = fetchManifest(three, hop(0), acceptHttps);
  ASSERT_TRUE(r.bytes) << (r.detail ? *r.detail : "");
  EXPECT_EQ(r.bytes->size(), 3u);
  EXPECT_EQ(three.requested.size(), 4u);

  auto four = chain(4);
  r = fetchManifest(four, hop(0), acceptHttps);
  EXPECT_EQ(r.code, UpdateCode::redirectRefused);
  EXPECT_EQ(r.detail, "hops");
  EXPECT_EQ(four.requested.size(), 4u);
}

TEST(FetchManifestOverScriptedTransport, RefusedRedirects) {
  struct Case {
    std::string name;
    Script first;
    std::string detail;
  } cases[] = {
      {"no location", {302, {}, {}}, "hops"},
      {"304 without location", {304, {}, {}}, "hops"},
      {"plain http target", {301, "http://h/u/1", {}}, "guard"},
      {"relative target", {307, "/u/1", {}}, "guard"},
  };
  for (const auto& c : cases) {
    ScriptedTransport t;
    t.routes[hop(0)] = c.first;
    t.routes["http://h/u/1"] = {200, {}, {data(1)}};
    auto r = fetchManifest(t, hop(0), acceptHttps);
    EXPECT_EQ(r.code, UpdateCode::redirectRefused) << c.name;
    EXPECT_EQ(r.detail, c.detail) << c.name;
    EXPECT_EQ(t.requested.size(), 1u) << c.name;
  }
}

TEST(FetchManifestOverScriptedTransport, ByteCapIsInclusive) {
  for (std::size_t cap : {kManifestMaxBytes, kRevocationMaxBytes}) {
    ScriptedTransport t;
    // The cap is crossed inside a chunk, not only at a chunk boundary.
    t.routes[hop(0)] = {200, {}, {data(cap - 10), data(10)}};
    t.routes[hop(1)] = {200, {}, {data(cap - 10), data(11)}};
    auto exact = fetchManifest(t, hop(0), acceptHttps, defaultDocumentHeaders(), cap);
    ASSERT_TRUE(exact.bytes);
    EXPECT_EQ(exact.bytes->size(), cap);
    auto over = fetchManifest(t, hop(1), acceptHttps, defaultDocumentHeaders(), cap);
    EXPECT_EQ(over.code, UpdateCode::manifestTooBig);
    EXPECT_FALSE(over.detail);
    EXPECT_EQ(t.aborts, 1);
  }
}

TEST(FetchManifestOverScriptedTransport, StatusAndStreamFailures) {
  ScriptedTransport t;
  t.routes[hop(0)] = {204, {}, {}};
  t.routes[hop(1)] = {200, {}, {data(4), failure(BodyRead::Kind::error)}};
  t.routes[hop(2)] = {200, {}, {data(4), failure(BodyRead::Kind::timeout)}};
  t.routes[hop(3)] = {200, {}, {}};
  auto r = fetchManifest(t, hop(0), acceptHttps);
  EXPECT_EQ(r.code, UpdateCode::httpStatus);
  EXPECT_EQ(r.detail, "204");
  r = fetchManifest(t, hop(1), acceptHttps);
  EXPECT_EQ(r.code, UpdateCode::noManifest);
  EXPECT_EQ(r.detail, "stream");
  r = fetchManifest(t, hop(2), acceptHttps);
  EXPECT_EQ(r.detail, "timeout");
  r = fetchManifest(t, hop(3), acceptHttps);
  ASSERT_TRUE(r.bytes);
  EXPECT_TRUE(r.bytes->empty());
  EXPECT_EQ(fetchManifest(t, "https://h/missing", acceptHttps).detail, "404");
}

TEST(FetchManifestOverScriptedTransport, TransportFailuresBecomeNoManifest) {
  for (std::string kind : {"dns", "connect", "tls"}) {
    ScriptedTransport t;
    t.throwKind = kind;
    auto r = fetchManifest(t, hop(0), acceptHttps);
    EXPECT_EQ(r.code, UpdateCode::noManifest);
    EXPECT_EQ(r.detail, kind);
  }
  ScriptedTransport t;
  t.headTimesOut = true;
  EXPECT_EQ(fetchManifest(t, hop(0), acceptHttps).detail, "timeout");
}

TEST(FetchManifestOverScriptedTransport, SendsTheGivenHeadersWithTheUpdaterUserAgent) {
  auto t = chain(1);
  HttpHeaders given = defaultDocumentHeaders();
  given.emplace_back("user-agent", "someone else");
  given.emplace_back("X-Varnel2-Version", "1.0.79");
  (void)fetchManifest(t, hop(0), acceptHttps, given);
  ASSERT_EQ(t.sentHeaders.size(), 2u);
  for (const auto& sent : t.sentHeaders) {
    HttpHeaders expected = defaultDocumentHeaders();
    expected.emplace_back("X-Varnel2-Version", "1.0.79");
    expected.emplace_back("User-Agent", "Varnel2-Updater/1.0.79");
    EXPECT_EQ(sent, expected);
  }
}

class MemorySink : public PayloadSink {
 public:
  std::vector<std::uint8_t> bytes;
  int closes = 0;
  std::optional<std::size_t> failAfter;  // add throws once this many bytes are held
  void add(const std::uint8_t* d, std::size_t n) override {
    if (failAfter && bytes.size() + n > *failAfter) throw std::runtime_error("disk full");
    bytes.insert(bytes.end(), d, d + n);
  }
  void close() override { ++closes; }
};

TEST(DownloadPayloadOverScriptedTransport, SizeIsEnforcedExactly) {
  struct Case {
    std::vector<BodyRead> pieces;
    bool ok;
    std::string detail;
    std::int64_t written;
  } cases[] = {
      {{data(60), data(40)}, true, "", 100},
      {{data(60), data(41)}, false, "overshoot", 60},
      {{data(60), data(39)}, false, "short", 99},
  };
  for (const auto& c : cases) {
    ScriptedTransport t;
    t.routes[hop(0)] = {200, {}, c.pieces};
    MemorySink sink;
    auto r = downloadPayload(t, hop(0), 100, sink, acceptHttps);
    EXPECT_EQ(r.ok, c.ok) << c.detail;
    if (!c.ok) {
      EXPECT_EQ(r.code, UpdateCode::sizeMismatch);
      EXPECT_EQ(r.detail, c.detail);
    }
    EXPECT_EQ(r.bytesWritten, c.written);
    EXPECT_EQ(static_cast<std::int64_t>(sink.bytes.size()), c.written) << "sink and count agree";
    EXPECT_EQ(sink.closes, 1);
  }
}

TEST(DownloadPayloadOverScriptedTransport, FailuresCloseTheSinkAndCarryTheCount) {
  struct Case {
    std::string name;
    ScriptedTransport t;
    UpdateCode code;
    std::string detail;
    std::int64_t written;
  };
  std::vector<Case> cases;
  {
    ScriptedTransport t;
    t.throwKind = "tls";
    cases.push_back({"tls", t, UpdateCode::downloadFailed, "tls", 0});
  }
  {
    ScriptedTransport t;
    t.headTimesOut = true;
    cases.push_back({"head", t, UpdateCode::downloadFailed, "timeout", 0});
  }
  cases.push_back({"four redirects", chain(4, 10), UpdateCode::redirectRefused, "hop", 0});
  {
    ScriptedTransport t;
    t.routes[hop(0)] = {302, "https://elsewhere/u/1", {}};
    cases.push_back({"guard", t, UpdateCode::redirectRefused, "hop", 0});
  }
  {
    ScriptedTransport t;
    t.routes[hop(0)] = {206, {}, {data(10)}};
    cases.push_back({"206", t, UpdateCode::downloadFailed, "status=206", 0});
  }
  {
    ScriptedTransport t;
    t.routes[hop(0)] = {200, {}, {data(4), failure(BodyRead::Kind::error)}};
    cases.push_back({"stream", t, UpdateCode::downloadFailed, "stream", 4});
  }
  {
    // A time-out before the total budget is spent is a stall.
    ScriptedTransport t;
    t.routes[hop(0)] = {200, {}, {data(4), failure(BodyRead::Kind::timeout)}};
    cases.push_back({"stall", t, UpdateCode::downloadFailed, "stall", 4});
  }
  for (auto& c : cases) {
    MemorySink sink;
    auto r = downloadPayload(c.t, hop(0), 10, sink, acceptHttps);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.detail, c.detail) << c.name;
    EXPECT_EQ(r.bytesWritten, c.written) << c.name;
    EXPECT_EQ(sink.closes, 1) << c.name;
  }
  auto three = chain(3, 10);
  MemorySink sink;
  EXPECT_TRUE(downloadPayload(three, hop(0), 10, sink, acceptHttps).ok);
}

TEST(DownloadPayloadOverScriptedTransport, SinkWriteFailureEndsTheDownload) {
  ScriptedTransport t;
  t.routes[hop(0)] = {200, {}, {data(50), data(50)}};
  MemorySink sink;
  sink.failAfter = 60;
  auto r = downloadPayload(t, hop(0), 100, sink, acceptHttps);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, UpdateCode::ioFailed);
  EXPECT_EQ(r.detail, "io:write");
  EXPECT_EQ(r.bytesWritten, 50);
  EXPECT_EQ(t.aborts, 1);
  EXPECT_EQ(sink.closes, 1);
}

TEST(DownloadPayloadOverScriptedTransport, SendsOnlyIdentityEncodingAndUserAgent) {
  auto t = chain(1, 10);
  MemorySink sink;
  (void)downloadPayload(t, hop(0), 10, sink, acceptHttps);
  HttpHeaders expected{{"Accept-Encoding", "identity"}, {"User-Agent", "Varnel2-Updater/1.0.79"}};
  ASSERT_EQ(t.sentHeaders.size(), 2u);
  EXPECT_EQ(t.sentHeaders[0], expected);
  EXPECT_EQ(t.sentHeaders[1], expected);
}

// A body whose next piece is always there before the wait runs out (here 40 pieces 10 ms apart)
// must still end at the time limit, not when the server stops sending.
ScriptedTransport dribbling() {
  ScriptedTransport t;
  t.routes[hop(0)] = {200, {}, std::vector<BodyRead>(40, data(10)), Millis(10)};
  return t;
}

TEST(TimeLimitsOverScriptedTransport, DataThatKeepsArrivingStillEndsAtTheLimit) {
  auto fetchServer = dribbling();
  const ManifestFetchResult fetched = fetchManifest(
      fetchServer, hop(0), acceptHttps, defaultDocumentHeaders(), kManifestMaxBytes, {Millis(100)});
  EXPECT_FALSE(fetched.bytes);
  EXPECT_EQ(fetched.code, UpdateCode::noManifest);
  EXPECT_EQ(fetched.detail, "timeout");
  EXPECT_EQ(fetchServer.aborts, 1);

  auto downloadServer = dribbling();
  MemorySink sink;
  const DownloadResult downloaded =
      downloadPayload(downloadServer, hop(0), 400, sink, acceptHttps, {Millis(100), Millis(60000)});
  EXPECT_FALSE(downloaded.ok);
  EXPECT_EQ(downloaded.code, UpdateCode::downloadFailed);
  EXPECT_EQ(downloaded.detail, "total");
  EXPECT_LT(downloaded.bytesWritten, 400);
  EXPECT_EQ(downloadServer.aborts, 1);
  EXPECT_EQ(sink.closes, 1);
}

TEST(Deadline, RemainingNeverDropsBelowOneMillisecond) {
  detail::Deadline spent(Millis(0));
  EXPECT_TRUE(spent.expired());
  EXPECT_EQ(spent.remaining(), Millis(1));
  detail::Deadline fresh(Millis(8000));
  EXPECT_FALSE(fresh.expired());
  EXPECT_GT(fresh.remaining(), Millis(7000));
  EXPECT_LE(fresh.remaining(), Millis(8000));
}

TEST(FilePayloadSink, WritesTruncatesAndReportsOpenFailure) {
  auto path = (std::filesystem::temp_directory_path() / "varnel2_sink_test.part").string();
  { std::ofstream(path) << "old contents that must go"; }
  {
    FilePayloadSink sink(path);
    const std::uint8_t a[] = {1, 2, 3};
    sink.add(a, 3);
    sink.add(a, 2);
    sink.close();
  }
  EXPECT_EQ(std::filesystem::file_size(path), 5u);
  std::filesystem::remove(path);
  EXPECT_THROW(
      FilePayloadSink((std::filesystem::temp_directory_path() / "no-such-dir" / "x").string()),
      std::runtime_error);
}

TEST(ChooseProxy, FollowsTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string scheme, host;
    int port;
    std::optional<std::string> proxy;
  } cases[] = {
      {{}, "https", "updates.example", 443, std::nullopt},
      {{{"https_proxy", "http://proxy.lan:3128"}},
       "https",
       "updates.example",
       443,
       "proxy.lan:3128"},
      {{{"HTTPS_PROXY", "proxy.lan:3128/"}}, "https", "updates.example", 443, "proxy.lan:3128"},
      {{{"https_proxy", "http://user:secret@proxy.lan:3128"}},
       "https",
       "a.b",
       443,
       "proxy.lan:3128"},
      {{{"https_proxy", "  "}, {"HTTPS_PROXY", "p:1"}}, "https", "a.b", 443, "p:1"},
      {{{"http_proxy", "http://p:8080"}}, "https", "updates.example", 443, std::nullopt},
      {{{"http_proxy", "http://p:8080"}}, "http", "updates.example", 80, "p:8080"},
      {{{"https_proxy", "socks5://p:1080"}}, "https", "updates.example", 443, std::nullopt},
      {{{"https_proxy", "http://:3128"}}, "https", "updates.example", 443, std::nullopt},
      {{{"https_proxy", "p:1"}, {"no_proxy", "localhost,.example"}},
       "https",
       "updates.example",
       443,
       std::nullopt},
      {{{"https_proxy", "p:1"}, {"no_proxy", "example"}},
       "https",
       "UPDATES.EXAMPLE.",
       443,
       std::nullopt},
      {{{"https_proxy", "p:1"}, {"no_proxy", "example"}}, "https", "badexample", 443, "p:1"},
      {{{"https_proxy", "p:1"}, {"NO_PROXY", "*"}}, "https", "anything", 443, std::nullopt},
      {{{"https_proxy", "p:1"}, {"no_proxy", "localhost:8443"}}, "https", "localhost", 443, "p:1"},
      {{{"https_proxy", "p:1"}, {"no_proxy", "localhost:8443"}},
       "https",
       "localhost",
       8443,
       std::nullopt},
      {{{"https_proxy", "p:1"}, {"no_proxy", "[::1]:443"}}, "https", "[::1]", 443, std::nullopt},
  };
  for (const auto& c : cases) {
    EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(chooseProxy(c.scheme, c.host, c.port, env), c.proxy) << c.host << " " << c.port;
  }
}

TEST(TransportFailureKind, MapsPlatformCodes) {
  EXPECT_EQ(transportFailureKind(12007), "dns");
  EXPECT_EQ(transportFailureKind(12029), "connect");
  EXPECT_EQ(transportFailureKind(10061), "connect");
  EXPECT_EQ(transportFailureKind(12157), "tls");
  EXPECT_EQ(transportFailureKind(12175), "tls");
  EXPECT_EQ(transportFailureKind(12152),
            std::nullopt);  // a malformed response is no reachability failure
  EXPECT_TRUE(isTimeoutCode(10060));
  EXPECT_TRUE(isTimeoutCode(12002));
  EXPECT_EQ(HttpTransportException("tls", "bad cert").what(),
            std::string("HttpTransportException(tls: bad cert)"));
}

}  // namespace
}  // namespace varnel2::launcher
