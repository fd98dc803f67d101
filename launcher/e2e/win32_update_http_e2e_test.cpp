// RealHttpTransport, fetchManifest, downloadPayload and downloadResumable against real servers on
// loopback: nginx
// and the fault-injecting server of tools/test_servers, both behind TLS with a certificate for
// `localhost` that only this Wine prefix trusts. Time limits are shortened through the limits
// arguments; the rules are the product's.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "net/resumable_download.h"
#include "net/update_http.h"
#include "test_servers.h"

namespace varnel2::launcher {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using Servers = test_support::TestServers;

// Stands in for the URL guard: only the fault server's update directory is acceptable.
RedirectGuard sameServer() {
  std::string prefix = Servers::get().url("fault_port", "");
  return [prefix](const std::string& url) { return url.rfind(prefix, 0) == 0; };
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  // Each byte is its index modulo 251; since 251 divides neither 1024 nor 65536, data written at a
  // shifted offset differs from the pattern and fails comparison. Example: index 251 holds 0 and
  // index 252 holds 1.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}

void writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  // Truncating matters because the same served names are rewritten across tests; a shorter payload
  // must not keep the tail of an older, longer one.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes. A missing file leaves the stream failed and yields an empty
  // vector, which tests then compare against the expected bytes.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Short limits for the tests of the limits themselves; roomy ones where only the outcome counts.
constexpr FetchLimits kFetch{Millis(1500)};
// The timing bounds in Download.TimeLimits read the first value as the limit on the whole download
// (2.5 s) and the second as the longest allowed wait between pieces (0.7 s).
constexpr DownloadLimits kDownload{Millis(2500), Millis(700)};
constexpr FetchLimits kFetchRoomy{Millis(6000)};
constexpr DownloadLimits kDownloadRoomy{Millis(6000), Millis(4000)};

// The first TLS handshake of a process under Wine takes seconds (the TLS library loads); one
// request before the tests keeps that out of the measured limits.
class WarmTls : public ::testing::Environment {
 public:
  // The guard refuses every URL and the cap is 10 bytes, so only the first answer matters; the
  // result is ignored and the 20 s limit only bounds the wait.
  void SetUp() override {
    RealHttpTransport t;
    (void)fetchManifest(
        t, Servers::get().fault("bytes/1"), [](const std::string&) { return false; },
        defaultDocumentHeaders(), 10, FetchLimits{Millis(20000)});
    t.close();
  }
};
// Holding the returned pointer in a namespace-scope constant makes the registration run during
// static initialisation, before any test starts; gtest owns the environment from then on.
const auto* const kWarmTls = ::testing::AddGlobalTestEnvironment(new WarmTls);

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class Network : public ::testing::Test {
 protected:
  RealHttpTransport transport;
  ManifestFetchResult fetch(const std::string& url, std::size_t maxBytes = kManifestMaxBytes,
                            const HttpHeaders& headers = defaultDocumentHeaders(),
                            FetchLimits limits = kFetchRoomy) {
    // Every fetch in these tests passes the same-server guard and the shared transport, so
    // redirects leave only for the fault server's prefix.
    return fetchManifest(transport, url, sameServer(), headers, maxBytes, limits);
  }
  // Closing after each test keeps connections from leaking into the next test's timing.
  void TearDown() override { transport.close(); }
};

void expectFail(const ManifestFetchResult& r, UpdateCode code, std::optional<std::string> detail,
                const std::string& what) {
  // A failure must carry no bytes at all; the message prints the code's wire name and the detail
  // so a wrong case is readable in the log.
  EXPECT_FALSE(r.bytes) << what;
  EXPECT_EQ(r.code, code) << what << ": got " << (r.code ? std::string(wireName(*r.code)) : "none")
                          << " " << r.detail.value_or("");
  EXPECT_EQ(r.detail, detail) << what;
}

TEST_F(Network, FetchesDocumentsFromNginxUpToTheCap) {
  const auto& s = Servers::get();
  struct Case {
    std::string name;
    std::size_t size, cap;
    bool ok;
  } cases[] = {
      {"channel.json", 65536, kManifestMaxBytes, true},
      {"channel-big.json", 65537, kManifestMaxBytes, false},
      {"revocation.json", 16384, kRevocationMaxBytes, true},
      {"revocation-big.json", 16385, kRevocationMaxBytes, false},
  };
  // Each pair sits on either side of its cap: a body of exactly the cap's size arrives intact, and
  // one byte more fails as manifestTooBig with no detail.
  for (const auto& c : cases) {
    writeFile(s.www(c.name), pattern(c.size));
    auto r = fetch(s.url("nginx_port", c.name), c.cap);
    if (c.ok) {
      ASSERT_TRUE(r.bytes) << c.name << " " << r.detail.value_or("");
      EXPECT_EQ(*r.bytes, pattern(c.size)) << c.name;
    } else {
      expectFail(r, UpdateCode::manifestTooBig, std::nullopt, c.name);
    }
  }
}

TEST_F(Network, FetchFailureTable) {
  const auto& s = Servers::get();
  struct Case {
    std::string url;
    UpdateCode code;
    std::optional<std::string> detail;
  } cases[] = {
      {"https://no-such-host.invalid/varnel2/updates/channel.json", UpdateCode::noManifest, "dns"},
      {s.url("closed_port", "channel.json"), UpdateCode::noManifest, "connect"},
      {s.url("untrusted_port", "f/bytes/10"), UpdateCode::noManifest, "tls"},
      // Wine matches the certificate against DNS names only: the address is a mismatched name.
      {s.url("fault_port", "f/bytes/10", "127.0.0.1"), UpdateCode::noManifest, "tls"},
      {s.fault("bytes/65537"), UpdateCode::manifestTooBig, std::nullopt},
      {s.fault("chunked/70000"), UpdateCode::manifestTooBig, std::nullopt},
      {s.fault("redirect/4/bytes/10"), UpdateCode::redirectRefused, "hops"},
      {s.fault("loop"), UpdateCode::redirectRefused, "hops"},
      {s.fault("no-location"), UpdateCode::redirectRefused, "hops"},
      {s.fault("status/304"), UpdateCode::redirectRefused, "hops"},
      {s.fault("redirect-to/http"), UpdateCode::redirectRefused, "guard"},
      {s.fault("redirect-to/relative"), UpdateCode::redirectRefused, "guard"},
      {s.fault("redirect-to/userinfo"), UpdateCode::redirectRefused, "guard"},
      {s.fault("redirect-to/otherhost"), UpdateCode::redirectRefused, "guard"},
      {s.fault("status/204"), UpdateCode::httpStatus, "204"},
      {s.fault("status/206"), UpdateCode::httpStatus, "206"},
      {s.fault("status/404"), UpdateCode::httpStatus, "404"},
      {s.fault("status/503"), UpdateCode::httpStatus, "503"},
      {s.fault("reset/100000/60000"), UpdateCode::noManifest, "stream"},
  };
  // Detail strings are part of the contract: "hops" covers too many redirects, loops, a missing
  // Location and a 304, while "guard" is reserved for targets the guard refuses.
  for (const auto& c : cases) expectFail(fetch(c.url), c.code, c.detail, c.url);
}

TEST_F(Network, FetchAcceptsRedirectsEmptyBodiesAndKeepsGzip) {
  const auto& s = Servers::get();
  // Three redirects are accepted, while four in the failure table are refused, which places the
  // hop limit at exactly three.
  auto r = fetch(s.fault("redirect/3/bytes/100"));
  ASSERT_TRUE(r.bytes) << r.detail.value_or("");
  EXPECT_EQ(*r.bytes, pattern(100));

  // An empty body succeeds: bytes holds an empty vector rather than nothing.
  r = fetch(s.fault("bytes/0"));
  ASSERT_TRUE(r.bytes);
  EXPECT_TRUE(r.bytes->empty());

  r = fetch(s.fault("chunked/30000"));
  ASSERT_TRUE(r.bytes);
  EXPECT_EQ(*r.bytes, pattern(30000));

  // Delivered exactly as sent: still gzip, the signature check will then refuse it.
  r = fetch(s.fault("gzip/1000"));
  ASSERT_TRUE(r.bytes);
  ASSERT_GE(r.bytes->size(), 2u);
  // 0x1f 0x8b is the gzip magic number, proving the body was not decompressed on the way.
  EXPECT_EQ((*r.bytes)[0], 0x1f);
  EXPECT_EQ((*r.bytes)[1], 0x8b);
}

TEST_F(Network, FetchTimeLimitCoversTheWholeFetch) {
  const auto& s = Servers::get();
  // The drips never let a wait run out: a piece every 200 ms, and one every 2 ms.
  for (std::string scenario : {"stall-head", "stall-body/1000/10", "drip/20/10/200",
                               "drip/1500/10/2", "redirect/2/stall-body/1000/10"}) {
    auto start = Clock::now();
    expectFail(fetch(s.fault(scenario), kManifestMaxBytes, defaultDocumentHeaders(), kFetch),
               UpdateCode::noManifest, "timeout", scenario);
    // The bounds bracket the 1.5 s kFetch limit: over 1.3 s shows it was not cut early, under 3.0
    // s shows no per-read wait restarted the clock.
    double took = secondsSince(start);
    EXPECT_GT(took, 1.3) << scenario;
    EXPECT_LT(took, 3.0) << scenario << ": the limit counts from the start of the fetch";
  }
}

std::string echoed(const ManifestFetchResult& r) {
  // The echo scenario sends the request head back as the body; a failed fetch turns into an empty
  // string, so every count below then reads zero.
  return r.bytes ? std::string(r.bytes->begin(), r.bytes->end()) : std::string();
}

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one character past each hit, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST_F(Network, FetchSendsExactlyTheGivenHeaders) {
  const auto& s = Servers::get();
  HttpHeaders headers = defaultDocumentHeaders();
  headers.emplace_back("X-Varnel2-Version", "1.0.79");
  headers.emplace_back("X-Varnel2-Install", "0123456789abcdef0123456789abcdef");
  std::string head = echoed(fetch(s.fault("echo"), kManifestMaxBytes, headers));
  for (std::string line :
       {"Accept: application/json\r\n", "Cache-Control: no-cache\r\n", "Pragma: no-cache\r\n",
        "X-Varnel2-Version: 1.0.79\r\n", "X-Varnel2-Install: 0123456789abcdef0123456789abcdef\r\n",
        "User-Agent: Varnel2-Updater/1.0.79\r\n"})
    EXPECT_EQ(countOf(head, line), 1u) << line << " in\n" << head;
  EXPECT_EQ(countOf(head, "User-Agent"), 1u) << head;
  EXPECT_EQ(countOf(head, "Accept-Encoding"), 0u) << head;

  head = echoed(fetch(s.fault("echo")));
  // With the default headers alone the install header must be absent altogether, not sent with an
  // empty value.
  EXPECT_EQ(countOf(head, "X-Varnel2-Install"), 0u) << "left out, not sent empty";
}

class ProxyEnvironment {
 public:
  ProxyEnvironment(const wchar_t* proxy, const wchar_t* noProxy) {
    // A null value deletes the variable in Win32, so passing nullptr for noProxy leaves no_proxy
    // unset.
    SetEnvironmentVariableW(L"https_proxy", proxy);
    SetEnvironmentVariableW(L"no_proxy", noProxy);
  }
  ~ProxyEnvironment() {
    // Both variables are deleted rather than restored, so tests must not rely on values set before
    // this object.
    SetEnvironmentVariableW(L"https_proxy", nullptr);
    SetEnvironmentVariableW(L"no_proxy", nullptr);
  }
};

std::size_t proxyTunnels() {
  std::ifstream log(Servers::get().dir / "proxy.log");
  std::size_t n = 0;
  std::string line;
  while (std::getline(log, line)) n += line.rfind("CONNECT localhost:", 0) == 0;
  return n;
}

TEST_F(Network, ProxyIsChosenPerRequestFromTheEnvironment) {
  const auto& s = Servers::get();
  std::wstring proxy = L"http://127.0.0.1:" + std::to_wstring(s.ports.at("proxy_port"));
  // The baseline is taken first because earlier tests may already have tunnelled through the
  // proxy.
  std::size_t before = proxyTunnels();
  {
    ProxyEnvironment env(proxy.c_str(), nullptr);
    auto r = fetch(s.fault("bytes/10"));
    ASSERT_TRUE(r.bytes) << r.detail.value_or("");
    // The same transport is reused in all three blocks, so the route is decided per request from
    // the variables at that moment.
    EXPECT_EQ(proxyTunnels(), before + 1);
  }
  {
    ProxyEnvironment env(proxy.c_str(), L"example.org,localhost");
    ASSERT_TRUE(fetch(s.fault("bytes/10")).bytes);
    EXPECT_EQ(proxyTunnels(), before + 1) << "no_proxy sends localhost direct";
  }
  ASSERT_TRUE(fetch(s.fault("bytes/10")).bytes);
  EXPECT_EQ(proxyTunnels(), before + 1) << "without variables every connection is direct";
}

TEST_F(Network, CloseForcesOpenConnectionsShut) {
  const auto& s = Servers::get();
  auto exchange = transport.get(s.fault("stall-body/1000/10"), {}, Millis(5000));
  ASSERT_TRUE(exchange);
  ASSERT_EQ(exchange->statusCode, 200);
  // One data piece must arrive first, so close() is shown interrupting a body already in progress,
  // not a request never started.
  auto first = exchange->body->next(Millis(5000));
  ASSERT_EQ(first.kind, BodyRead::Kind::data);
  transport.close();
  auto start = Clock::now();
  auto after = exchange->body->next(Millis(5000));
  EXPECT_NE(after.kind, BodyRead::Kind::data);
  // After close() the read must end without data well within its 5 s wait, and the closed
  // transport refuses new requests by throwing.
  EXPECT_LT(secondsSince(start), 1.0);
  EXPECT_THROW(transport.get(s.fault("bytes/1"), {}, Millis(1000)), std::runtime_error);
}

struct Downloaded {
  DownloadResult result;
  std::vector<std::uint8_t> file;
  double seconds;
};

class Download : public Network {
 protected:
  Downloaded download(const std::string& url, std::int64_t expected,
                      DownloadLimits limits = kDownloadRoomy) {
    fs::path part = fs::temp_directory_path() / "varnel2_net_test_payload.zip.part";
    FilePayloadSink sink(part.string());
    auto start = Clock::now();
    DownloadResult r = downloadPayload(transport, url, expected, sink, sameServer(), limits);
    // Braced initialisers run left to right, so the file is read back before the elapsed time is
    // taken, and that time includes the read.
    Downloaded d{r, readFile(part), secondsSince(start)};
    // Removing the part file keeps each call from seeing bytes left by the previous one.
    fs::remove(part);
    return d;
  }
};

TEST_F(Download, ExactSizeFromNginxAndTheFaultServer) {
  const auto& s = Servers::get();
  // 3 MiB plus 7 bytes, so the end does not fall on a power-of-two block boundary.
  auto payload = pattern(3 * 1024 * 1024 + 7);
  writeFile(s.www("payload.zip"), payload);
  auto d = download(s.url("nginx_port", "payload.zip"), static_cast<std::int64_t>(payload.size()));
  EXPECT_TRUE(d.result.ok) << d.result.detail.value_or("");
  EXPECT_EQ(d.result.bytesWritten, static_cast<std::int64_t>(payload.size()));
  EXPECT_EQ(d.file, payload);

  d = download(s.fault("redirect/3/chunked/100000"), 100000);
  EXPECT_TRUE(d.result.ok) << d.result.detail.value_or("");
  EXPECT_EQ(d.file, pattern(100000));
}

TEST_F(Download, FailureTable) {
  const auto& s = Servers::get();
  struct Case {
    std::string url;
    std::int64_t expected;
    UpdateCode code;
    // Unlike fetchManifest, a refused redirect reports "hop" for an over-long chain, a missing
    // Location and another host alike, and statuses read "status=N".
    std::string detail;
  } cases[] = {
      {"https://no-such-host.invalid/varnel2/updates/p.zip", 10, UpdateCode::downloadFailed, "dns"},
      {s.url("closed_port", "p.zip"), 10, UpdateCode::downloadFailed, "connect"},
      {s.url("untrusted_port", "f/bytes/10"), 10, UpdateCode::downloadFailed, "tls"},
      {s.fault("redirect/4/bytes/10"), 10, UpdateCode::redirectRefused, "hop"},
      {s.fault("no-location"), 10, UpdateCode::redirectRefused, "hop"},
      {s.fault("redirect-to/otherhost"), 10, UpdateCode::redirectRefused, "hop"},
      {s.fault("status/206"), 10, UpdateCode::downloadFailed, "status=206"},
      {s.fault("status/404"), 10, UpdateCode::downloadFailed, "status=404"},
      {s.fault("status/204"), 10, UpdateCode::downloadFailed, "status=204"},
      {s.fault("reset/100000/60000"), 100000, UpdateCode::downloadFailed, "stream"},
      {s.fault("short/1000/600"), 1000, UpdateCode::sizeMismatch, "short"},
      // Wine reports a cut-off chunked body as a normal end: only the count catches it.
      {s.fault("chunked-cut/20000"), 20000, UpdateCode::sizeMismatch, "short"},
      {s.fault("bytes/999"), 1000, UpdateCode::sizeMismatch, "short"},
      {s.fault("gzip/100000"), 100000, UpdateCode::sizeMismatch, "short"},
  };
  for (const auto& c : cases) {
    auto d = download(c.url, c.expected);
    EXPECT_FALSE(d.result.ok) << c.url;
    EXPECT_EQ(d.result.code, c.code) << c.url << ": " << d.result.detail.value_or("");
    EXPECT_EQ(d.result.detail, c.detail) << c.url;
    // On every failure the reported count must match what actually reached the disk.
    EXPECT_EQ(d.result.bytesWritten, static_cast<std::int64_t>(d.file.size())) << c.url;
  }
}

TEST_F(Download, OvershootKeepsOnlyTheBytesBeforeTheOffendingChunk) {
  const auto& s = Servers::get();
  // Three pieces of 1000 bytes against an expected 2500: after two pieces 2000 are written, the
  // third would reach 3000, so all of it is dropped and 2000 remain.
  auto d = download(s.fault("drip/3/1000/50"), 2500);
  EXPECT_EQ(d.result.code, UpdateCode::sizeMismatch);
  EXPECT_EQ(d.result.detail, "overshoot");
  EXPECT_EQ(d.result.bytesWritten, 2000);
  EXPECT_EQ(d.file, pattern(2000));
}

TEST_F(Download, TimeLimits) {
  const auto& s = Servers::get();
  struct Case {
    std::string scenario;
    std::string detail;
    double atLeast, atMost;
  } cases[] = {
      {"stall-head", "timeout", 2.3, 4.0},
      {"stall-body/1000/10", "stall", 0.6, 1.5},
      // A chunk every 400 ms, or every 3 ms, never stalls, so the total limit ends it.
      {"drip/100/10/400", "total", 2.3, 4.0},
      {"drip/1000/1/3", "total", 2.3, 4.0},
  };
  for (const auto& c : cases) {
    auto d = download(s.fault(c.scenario), 1000, kDownload);
    EXPECT_EQ(d.result.code, UpdateCode::downloadFailed) << c.scenario;
    EXPECT_EQ(d.result.detail, c.detail) << c.scenario;
    EXPECT_GT(d.seconds, c.atLeast) << c.scenario;
    EXPECT_LT(d.seconds, c.atMost) << c.scenario;
  }
}

TEST_F(Download, SendsOnlyIdentityEncodingAndTheUserAgent) {
  const auto& s = Servers::get();
  // Only the written bytes are examined, not the result, since the echoed head stands in for the
  // payload.
  auto d = download(s.fault("echo"), 10000);
  std::string head(d.file.begin(), d.file.end());
  EXPECT_EQ(countOf(head, "Accept-Encoding: identity\r\n"), 1u) << head;
  EXPECT_EQ(countOf(head, "User-Agent: Varnel2-Updater/1.0.79\r\n"), 1u) << head;
  EXPECT_EQ(countOf(head, "Accept:"), 0u) << head;
  EXPECT_EQ(countOf(head, "Pragma"), 0u) << head;
}

// The fault server's log of its ranged scenario, one entry per answer.
struct RangedAnswer {
  // The logged Range header; the first answer of a fresh download logs "None".
  std::string range;
  int status = 0;
  std::int64_t sent = 0;
};
std::vector<RangedAnswer> rangedLog() {
  std::vector<RangedAnswer> out;
  std::ifstream in(Servers::get().dir / "ranged.log");
  for (std::string line; std::getline(in, line);) {
    const auto field = [&](const std::string& name) {
      // The field runs from just after its name to the next space. Given a line such as "
      // range=bytes=100000- -> 206 sent=600000", range is "bytes=100000-", status 206, and sent is
      // read after the last '='.
      const std::size_t from = line.find(name) + name.size();
      return line.substr(from, line.find(' ', from) - from);
    };
    out.push_back(
        {field(" range="), std::stoi(field("-> ")), std::stoll(line.substr(line.rfind('=') + 1))});
  }
  return out;
}
// The temporary stream truncates the file and closes at the end of the statement, leaving it
// empty.
void clearRangedLog() { std::ofstream(Servers::get().dir / "ranged.log", std::ios::trunc); }

// One run of the resumable download into a partial file that outlives it, as staging does.
class Resume : public Network {
 protected:
  // The part file survives between runs inside one test, as staging keeps it between processes,
  // and is removed only in SetUp and TearDown.
  fs::path part = fs::temp_directory_path() / "varnel2_net_test_resume.part";
  std::optional<std::string> validator;  // what the last run bound the part to
  int pauses = 0;

  void SetUp() override {
    fs::remove(part);
    clearRangedLog();
  }
  void TearDown() override {
    Network::TearDown();
    fs::remove(part);
  }
  ResumableResult run(const std::string& url, std::int64_t size) {
    FilePartialPayload file(part.string());
    const ResumableDownload request{url, size, validator,
                                    [&](const std::optional<std::string>& v) { validator = v; },
                                    [&](Millis) { ++pauses; }};
    RealHttpTransport fresh;  // every run is a new process
    ResumableResult r = downloadResumable(fresh, request, file, sameServer(), kDownloadRoomy);
    fresh.close();
    // A failed run that discards its part must also forget the validator, otherwise the next run
    // would offer a range for bytes it no longer has.
    if (!r.keepPart && !r.result.ok) validator.reset();
    return r;
  }
};

TEST_F(Resume, PayloadCutOverAndOverArrivesOverSeveralRunsAndIsSentAboutOnce) {
  constexpr std::int64_t kSize = 700000, kCut = 100000;
  const std::string url = Servers::get().fault("ranged/cut-100000/700000");
  int runs = 0;
  ResumableResult r;
  do {
    r = run(url, kSize);
    ++runs;
    ASSERT_TRUE(r.result.ok || r.keepPart) << runs << ": " << r.result.detail.value_or("");
  } while (!r.result.ok && runs < 4);
  ASSERT_TRUE(r.result.ok);
  EXPECT_GE(runs, 2);  // five answers a run, each cut after 100000 bytes
  EXPECT_EQ(readFile(part), pattern(kSize));
  const std::vector<RangedAnswer> log = rangedLog();
  std::int64_t sent = 0;
  for (const RangedAnswer& a : log) sent += a.sent;
  const auto cuts = static_cast<std::int64_t>(log.size()) - 1;
  EXPECT_GE(cuts, kSize / kCut - 1);
  EXPECT_GE(sent, kSize);
  // Each answer after the first follows a cut, so each resume may resend at most 65536 bytes
  // already held.
  EXPECT_LE(sent, kSize + cuts * 65536) << "bytes sent again after cuts";
  EXPECT_EQ(log.front().range, "None");
  // Only the first request goes out without a Range; every later answer must be a partial 206.
  for (std::size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i].status, 206) << i;
}

TEST_F(Resume, EveryBadAnswerIsRefusedOrStartedOverNeverAppended) {
  constexpr std::int64_t kSize = 300000;
  struct Row {
    std::string mode;
    std::vector<int> statuses;  // of the second run's answers
  } rows[] = {
      {"ignore-range", {200}},       // the whole file again, from byte zero
      {"wrong-offset", {206, 200}},  // refused, then the whole file asked for
      {"changing", {200}},           // If-Range no longer matches: the whole new file
  };
  for (const Row& row : rows) {
    // SetUp is called again by hand so each row starts from no part file and an empty log.
    SetUp();
    validator.reset();
    // A first run that got 100000 bytes, under the ranged scenario's own validator.
    const std::string first = Servers::get().fault("ranged/cut-100000/" + std::to_string(kSize));
    (void)run(first, kSize);  // completes, being retried; cut short below by hand
    // The second run needs the first run's validator to send a conditional range request at all.
    ASSERT_TRUE(validator) << row.mode;
    // Cutting the finished file to 100000 bytes builds a part that the second run must complete.
    fs::resize_file(part, 100000);
    clearRangedLog();
    const ResumableResult r =
        run(Servers::get().fault("ranged/" + row.mode + "/" + std::to_string(kSize)), kSize);
    EXPECT_TRUE(r.result.ok) << row.mode << ": " << r.result.detail.value_or("");
    EXPECT_EQ(readFile(part), pattern(kSize)) << row.mode;
    std::vector<int> statuses;
    for (const RangedAnswer& a : rangedLog()) statuses.push_back(a.status);
    // The second run's statuses show whether the part was resumed, restarted from zero or first
    // refused, and the file must match the pattern either way.
    EXPECT_EQ(statuses, row.statuses) << row.mode;
  }
}

TEST_F(Resume, ACutDownloadUnderAWeakEtagIsNeitherKeptNorAskedForAgain) {
  const ResumableResult r = run(Servers::get().fault("ranged/weak-etag+cut-100000/300000"), 300000);
  EXPECT_FALSE(r.result.ok);
  EXPECT_EQ(r.result.detail, "stream");
  EXPECT_FALSE(r.keepPart);
  // A failure without keepPart makes run() reset the validator, and a single logged answer shows
  // no range request followed within the run.
  EXPECT_EQ(validator, std::nullopt);
  EXPECT_EQ(rangedLog().size(), 1u);
}

}  // namespace
}  // namespace varnel2::launcher
