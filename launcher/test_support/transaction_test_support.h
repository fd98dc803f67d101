// Test support for the update transaction: a transport double standing in for the update server,
// and manifests and revocation lists signed with a public test key.
#pragma once

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/launcher_json.h"
#include "disk/update_layout.h"
#include "ed25519_sign.h"
#include "memory_updater_fs.h"
#include "net/update_http.h"
#include "signed_documents.h"
#include "trust/key_chain.h"
#include "trust/sha256.h"
#include "trust/update_manifest.h"

namespace varnel2::launcher::test_support {

const std::string kTxnBase = "https://updates.example.invalid/varnel2/updates/";
const std::string kTxnChannelUrl = kTxnBase + "channel.json";
const std::string kTxnRevocationUrl = kTxnBase + "revocation.json";
const std::string kTxnKeysUrl = kTxnBase + "keys.json";
const std::string kTxnPayloadUrl = kTxnBase + "payload-1.0.80.zip";

// The secret key of RFC 8032 section 7.1 test 1, a public test vector, and its public key.
inline publish::PrivateKey testKey() {
  constexpr std::array<std::uint8_t, 32> seed{0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60,
                                              0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
                                              0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19,
                                              0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
  return publish::PrivateKey(std::span<const std::uint8_t, 32>(seed));
}
const std::string kTxnPublicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

// The log's lines without their time stamps.
inline std::vector<std::string> logLinesOf(const MemoryUpdaterFs& fs, const UpdateLayout& layout) {
  std::vector<std::string> lines;
  std::istringstream in(fs.fileBytes(layout.logPath()).value_or(""));
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
  return lines;
}

inline std::string versionJson(std::string_view version) {
  return "{\"version\":\"" + std::string(version) + "\"}";
}

// How a route answers a request for part of its body.
enum class RangeFault {
  none,         // a 206 for the rest when If-Range names the route's ETag, else a 200
  ignore,       // always the whole body with a 200
  wrongOffset,  // a 206 that starts at byte 0 whatever was asked
  refuse,       // a 416 to every request for a part
};

// One HTTP response served whole, or a server that cannot be reached.
struct Route {
  int status = 200;
  std::string body;
  bool unreachable = false;
  std::optional<std::string> etag;  // a route with an ETag answers Range requests
  std::size_t cutAfter = 0;         // every answer breaks off after this many bytes (0: never)
  RangeFault rangeFault = RangeFault::none;
  // Answers a bounded "Range: bytes=A-B" (without If-Range) with exactly those bytes in a 206,
  // as a static file server does.
  bool servesRanges = false;
};

// A body served in one piece, or broken off with a stream error after `cutAfter` bytes.
class WholeBody final : public HttpBody {
 public:
  explicit WholeBody(std::string body, std::size_t cutAfter = 0)
      : cut_(cutAfter > 0 && body.size() > cutAfter) {
    if (cut_) body.resize(cutAfter);
    if (!body.empty()) pieces_.emplace_back(body.begin(), body.end());
  }
  BodyRead next(Millis) override {
    if (pieces_.empty()) {
      if (cut_) return {BodyRead::Kind::error, {}, "connection reset"};
      return {};
    }
    BodyRead r{BodyRead::Kind::data, std::move(pieces_.front()), {}};
    pieces_.pop_front();
    return r;
  }
  void abort() noexcept override {
    pieces_.clear();
    cut_ = false;
  }

 private:
  bool cut_;
  std::deque<std::vector<std::uint8_t>> pieces_;
};

inline std::optional<std::string> headerOf(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return std::nullopt;
}

// A transport double standing in for the update server; the real transport is tested against
// nginx under Wine.
class TransportDouble final : public HttpTransport {
 public:
  std::map<std::string, Route> routes;
  std::vector<std::string> requested;
  std::vector<HttpHeaders> sentHeaders;

  std::optional<HttpExchange> get(const std::string& uri, const HttpHeaders& headers,
                                  Millis) override {
    requested.push_back(uri);
    sentHeaders.push_back(headers);
    auto it = routes.find(uri);
    const Route route = it == routes.end() ? Route{404, "", false} : it->second;
    if (route.unreachable) throw HttpTransportException("connect", "no server");
    HttpExchange exchange;
    exchange.statusCode = route.status;
    exchange.etag = route.etag;
    std::string body = route.body;
    const std::optional<std::string> range = headerOf(headers, "Range");
    if (route.status == 200 && route.servesRanges && range && range->starts_with("bytes=") &&
        range->find('-') + 1 < range->size() && !headerOf(headers, "If-Range")) {
      const std::size_t dash = range->find('-');
      const std::size_t from = std::stoul(range->substr(6, dash - 6));
      const std::size_t last =
          std::min<std::size_t>(std::stoul(range->substr(dash + 1)), body.size() - 1);
      exchange.statusCode = 206;
      exchange.contentRange = "bytes " + std::to_string(from) + "-" + std::to_string(last) + "/" +
                              std::to_string(body.size());
      exchange.body =
          std::make_unique<WholeBody>(body.substr(from, last - from + 1), route.cutAfter);
      return exchange;
    }
    if (route.status == 200 && route.etag && range && range->starts_with("bytes=") &&
        route.rangeFault != RangeFault::ignore && headerOf(headers, "If-Range") == route.etag) {
      std::size_t from = std::stoul(range->substr(6));
      if (route.rangeFault == RangeFault::wrongOffset) from = 0;
      if (from >= body.size() || route.rangeFault == RangeFault::refuse) {
        exchange.statusCode = 416;
        exchange.contentRange = "bytes */" + std::to_string(body.size());
        body.clear();
      } else {
        exchange.statusCode = 206;
        exchange.contentRange = "bytes " + std::to_string(from) + "-" +
                                std::to_string(body.size() - 1) + "/" + std::to_string(body.size());
        body = body.substr(from);
      }
    }
    exchange.body = std::make_unique<WholeBody>(body, route.cutAfter);
    return exchange;
  }
  void close() noexcept override {}

  bool asked(const std::string& uri) const {
    return std::find(requested.begin(), requested.end(), uri) != requested.end();
  }
};

// A manifest for `version` whose payload is `payload`, signed with the test key.
inline std::string signedManifest(const AppVersion& version, const std::string& payload,
                                  std::int64_t publishedAt,
                                  const std::string& payloadUrl = kTxnPayloadUrl) {
  UpdateManifest manifest{version,
                          payloadUrl,
                          sha256Hex(payload),
                          static_cast<std::int64_t>(payload.size()),
                          *AppVersion::parse("1.0.70"),
                          publishedAt};
  return publish::signedManifestDocument(manifest, testKey()).text.value_or("");
}

inline std::string signedRevocation(std::vector<AppVersion> versions) {
  return publish::signedRevocationDocument(1765000000, std::move(versions), testKey())
      .text.value_or("");
}

// A test key whose seed is 32 times `n`, and its public key.
inline publish::PrivateKey numberedKey(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return publish::PrivateKey(std::span<const std::uint8_t, 32>(seed));
}
inline std::string publicKeyText(const publish::PrivateKey& key) {
  return encodeBase64(*publish::publicKeyOf(key));
}

// One link of a key document for `set`, signed by exactly `signers` (whoever they are).
inline json::Value keyLink(const KeySet& set,
                           const std::vector<const publish::PrivateKey*>& signers) {
  const std::string message = keySetSigningMessage(set);
  json::Array signatures;
  for (const publish::PrivateKey* key : signers) {
    const auto sig = publish::signEd25519(
        *key, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
    signatures.push_back(json::Value::object({{"key", json::Value::string(publicKeyText(*key))},
                                              {"sig", json::Value::string(encodeBase64(*sig))}}));
  }
  json::Array keys;
  for (const std::string& key : set.keys) keys.push_back(json::Value::string(key));
  return json::Value::object({{"generation", json::Value::integer(set.generation)},
                              {"issuedAt", json::Value::integer(set.issuedAt)},
                              {"threshold", json::Value::integer(set.threshold)},
                              {"keys", json::Value::array(std::move(keys))},
                              {"signatures", json::Value::array(std::move(signatures))}});
}

inline std::string keyDocument(json::Array links) {
  return json::writeCompact(json::Value::object(
      {{"schema", json::Value::integer(1)}, {"links", json::Value::array(std::move(links))}}));
}

}  // namespace varnel2::launcher::test_support
