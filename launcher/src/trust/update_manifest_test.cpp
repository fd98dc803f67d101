/*
 * Tests the manifest loader against one fixed signed manifest from the shared test vectors.
 * signedManifest builds the valid document as an ordered nlohmann JSON object. Each test changes
 * one thing and passes the dump to loadUpdateManifest, parseUpdateManifest, _validate or
 * verifyUpdateManifest. Tables drive most tests: unsigned changes that must keep verifying, signed
 * changes and bad signatures or keys that must give sigFail, and every validation defect with its
 * exact detail text.
 */
#include "trust/update_manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "ed25519_test_vectors.h"
#include "signed_document_test_keys.h"

namespace varnel2::launcher {
namespace {

using Doc = nlohmann::ordered_json;
using namespace varnel2::launcher::test_support;

// Members in validation order. Under kTestPublicKey this document verifies, so each test has to
// change only what it probes.
Doc signedManifest() {
  return Doc{{"schema", 1},
             {"version", kManifestVersion},
             {"url", kManifestUrl},
             {"sha256", kManifestSha256},
             {"sizeBytes", kManifestSizeBytes},
             {"minSupportedVersion", kManifestMinSupported},
             {"publishedAt", kManifestPublishedAt},
             {"sig", kManifestSig}};
}

// Dumps the document to text so that every case goes through the whole load path, JSON decoding
// included.
ManifestLoadResult load(const Doc& doc) { return loadUpdateManifest(doc.dump(), kTestPublicKey); }

TEST(UpdateSigningMessage, EightLinesWithoutFinalLineFeed) {
  // updateSigningMessage validates nothing itself, so any 64 characters are accepted as sha256
  // here.
  const std::string message = updateSigningMessage({.schema = 1,
                                                    .version = "1.0.80",
                                                    .url = "https://h/varnel2/updates/p.zip",
                                                    .sha256 = std::string(64, 'a'),
                                                    .sizeBytes = 1234,
                                                    .minSupportedVersion = "1.0.0",
                                                    .publishedAt = 1700000000});
  EXPECT_EQ(message, "varnel2-update.v1\n1\n1.0.80\nhttps://h/varnel2/updates/p.zip\n" +
                         std::string(64, 'a') + "\n1234\n1.0.0\n1700000000");
}

TEST(LoadUpdateManifest, SignedManifestVerifies) {
  const ManifestLoadResult result = load(signedManifest());
  ASSERT_TRUE(result.manifest) << (result.detail ? *result.detail : "");
  EXPECT_FALSE(result.code);
  const UpdateManifest& m = *result.manifest;
  EXPECT_EQ(m.version.toString(), kManifestVersion);
  EXPECT_EQ(m.url, kManifestUrl);
  EXPECT_EQ(m.sha256, kManifestSha256);
  EXPECT_EQ(m.sizeBytes, kManifestSizeBytes);
  EXPECT_EQ(m.minSupportedVersion.toString(), kManifestMinSupported);
  EXPECT_EQ(m.publishedAt, kManifestPublishedAt);
}

// Members outside the signature may change; the signature stays valid.
TEST(LoadUpdateManifest, UnsignedChangesKeepTheSignatureValid) {
  const std::function<void(Doc&)> changes[] = {
      [](Doc& d) {  // reversed member order
        Doc out;
        std::vector<std::string> keys;
        // Inserting each key at the front reverses the order. ordered_json keeps insertion order,
        // so the dumped text lists the members backwards while the signed values stay the same.
        for (const auto& item : d.items()) keys.insert(keys.begin(), item.key());
        for (auto& k : keys) out[k] = d[k];
        d = out;
      },
      [](Doc& d) { d["notes"] = "Fixes the microphone picker."; },
      [](Doc& d) { d["notes"] = 12; },
      [](Doc& d) { d["notes"] = std::string(10000, 'n'); },
      [](Doc& d) { d["channel"] = "stable"; },
  };
  for (const auto& change : changes) {
    Doc doc = signedManifest();
    change(doc);
    EXPECT_TRUE(load(doc).manifest) << doc.dump();
  }
}

TEST(LoadUpdateManifest, EveryChangeToASignedMemberBreaksTheSignature) {
  const std::function<void(Doc&)> changes[] = {
      [](Doc& d) { d["version"] = "1.0.81"; },
      [](Doc& d) { d["url"] = std::string(kManifestUrl) + "x"; },
      [](Doc& d) { d["sha256"] = "4" + std::string(kManifestSha256.substr(1)); },
      [](Doc& d) { d["sizeBytes"] = kManifestSizeBytes + 1; },
      [](Doc& d) { d["minSupportedVersion"] = "1.0.71"; },
      [](Doc& d) { d["publishedAt"] = kManifestPublishedAt + 1; },
  };
  for (const auto& change : changes) {
    Doc doc = signedManifest();
    change(doc);
    // Each new value still passes validation, so only the signature can fail. The test key is
    // usable, so no detail is expected.
    const ManifestLoadResult result = load(doc);
    EXPECT_EQ(result.code, UpdateCode::sigFail) << doc.dump();
    EXPECT_FALSE(result.detail);
    EXPECT_FALSE(result.manifest);
  }
}

TEST(LoadUpdateManifest, BadSignaturesAndKeysGiveSigFailWithoutDetail) {
  // The stored signature decodes to 64 raw bytes, which the cases below alter.
  auto signature = *decodeBase64Strict(kManifestSig);
  auto flipped = signature;
  flipped[10] ^= 0x01;
  const std::vector<std::uint8_t> longer = [&] {
    auto s = signature;
    s.push_back(0);
    return s;
  }();
  const std::vector<std::uint8_t> shorter(signature.begin(), signature.end() - 1);
  // Every case must give sigFail with no detail. "padding dropped" keeps 86 of the 88 characters
  // that 64 bytes encode to, cutting only the "==" padding. The 31-byte key is 44 characters, two
  // of them padding. "S + L" is the stored signature passed through withScalarPlusGroupOrder.
  const struct {
    const char* what;
    std::string sig;
    std::string_view key;
  } cases[] = {
      {"flipped bit", encodeBase64(flipped), kTestPublicKey},
      {"S + L", encodeBase64(withScalarPlusGroupOrder(signature)), kTestPublicKey},
      {"65 bytes", encodeBase64(longer), kTestPublicKey},
      {"63 bytes", encodeBase64(shorter), kTestPublicKey},
      {"padding dropped", std::string(kManifestSig.substr(0, 86)), kTestPublicKey},
      {"not base64", "!" + std::string(kManifestSig.substr(1)), kTestPublicKey},
      {"empty", "", kTestPublicKey},
      {"other key", std::string(kManifestSig), kOtherPublicKey},
      {"key of 31 bytes", std::string(kManifestSig),
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="},
      {"key not base64", std::string(kManifestSig), "not a key"},
  };
  // Only sig changes, so validation passes and each case reaches the signature check.
  for (const auto& c : cases) {
    Doc doc = signedManifest();
    doc["sig"] = c.sig;
    const ManifestLoadResult result = loadUpdateManifest(doc.dump(), c.key);
    EXPECT_EQ(result.code, UpdateCode::sigFail) << c.what;
    EXPECT_FALSE(result.detail) << c.what;
  }
}

TEST(LoadUpdateManifest, KeysNoSignatureMayBeCheckedUnderGiveSigFailSayingSo) {
  const struct {
    std::string_view key;
    const char* detail;
  } cases[] = {
      {kPlaceholderPublicKey, "sig:placeholderKey"},
      {kSmallOrderPublicKey, "sig:smallOrderKey"},
      {kNonCanonicalPublicKey, "sig:nonCanonicalKey"},
  };
  for (const auto& c : cases) {
    // Both a signature that does not verify and the stored one are tried, showing that the key's
    // defect is reported whatever the signature is.
    for (std::string_view sig : {kIdentityZeroSig, kManifestSig}) {
      Doc doc = signedManifest();
      doc["sig"] = std::string(sig);
      const ManifestLoadResult result = loadUpdateManifest(doc.dump(), c.key);
      EXPECT_FALSE(result.manifest) << c.key;
      EXPECT_EQ(result.code, UpdateCode::sigFail) << c.key;
      EXPECT_EQ(result.detail, c.detail) << c.key;
    }
  }
}

TEST(LoadUpdateManifest, TextThatIsNotJsonOrNotAnObject) {
  // None of these decode as JSON: empty or blank text, an unclosed object, a trailing comma, and
  // an object preceded by extra bytes. notJson carries no detail.
  for (std::string_view text : {"", "   ", "{", "{\"schema\":1,}", "\xEF\xBB\xBF{}"}) {
    const ManifestLoadResult result = loadUpdateManifest(text, kTestPublicKey);
    EXPECT_EQ(result.code, UpdateCode::notJson) << text;
    EXPECT_FALSE(result.detail);
  }
  // Valid JSON that is not an object stops at the root check.
  for (std::string_view text : {"[]", "\"x\"", "1", "true", "null"}) {
    const ManifestLoadResult result = loadUpdateManifest(text, kTestPublicKey);
    EXPECT_EQ(result.code, UpdateCode::manifestMalformed) << text;
    EXPECT_EQ(result.detail, "root:notAnObject");
  }
}

// One row of kDefects: the member to change, its new value and the detail expected.
struct DefectCase {
  const char* member;
  Doc value;  // a discarded value removes the member
  const char* detail;
};

// A discarded value cannot be written into a dumped document, so it serves as the mark for erasing
// the member.
const Doc kRemove = Doc::value_t::discarded;

// Every defect of the validation table; the same table shows that the first member in order wins,
// since every case starts from a document that is valid except for this one member.
const DefectCase kDefects[] = {
    {"schema", kRemove, "schema:absent"},
    {"schema", nullptr, "schema:absent"},
    {"schema", 1.0, "schema:notInt"},
    {"schema", "1", "schema:notInt"},
    {"schema", 2, "schema:unsupported"},
    {"schema", 0, "schema:unsupported"},
    {"version", kRemove, "version:absent"},
    {"version", nullptr, "version:absent"},
    {"version", 1, "version:notString"},
    {"version", "1.0.80000000000000000000", "version:tooLong"},
    {"version", std::string(30, '\x01'), "version:tooLong"},
    {"version", "1.0\t.8", "version:controlChar"},
    {"version", "1.0.8\x7F", "version:controlChar"},
    {"version", "01.0.80", "version:notCanonical"},
    {"version", "1.0", "version:notCanonical"},
    {"version", "1.0.80-beta", "version:notCanonical"},
    {"version", "1.0.80 ", "version:notCanonical"},
    {"version", "1.0.1234567", "version:notCanonical"},
    {"url", kRemove, "url:absent"},
    {"url", nullptr, "url:absent"},
    {"url", Doc::array(), "url:notString"},
    {"url", "https://h/" + std::string(503, 'u'), "url:tooLong"},
    {"url", "https://h/a\tb", "url:controlChar"},
    {"sha256", kRemove, "sha256:absent"},
    {"sha256", 5, "sha256:notString"},
    {"sha256", "3A7BD3E2360A3D29EEA436FCFB7E44C735D117C42D1C1835420B6B9942DD4F1B",
     "sha256:notLowerHex64"},
    {"sha256", std::string(63, 'a'), "sha256:notLowerHex64"},
    {"sha256", std::string(65, 'a'), "sha256:notLowerHex64"},
    {"sha256", std::string(64, 'a') + "\n", "sha256:notLowerHex64"},
    {"sizeBytes", kRemove, "sizeBytes:absent"},
    {"sizeBytes", "5", "sizeBytes:notInt"},
    {"sizeBytes", 5.0, "sizeBytes:notInt"},
    {"sizeBytes", 18446744073709551615u, "sizeBytes:notInt"},
    {"sizeBytes", 0, "sizeBytes:outOfRange"},
    {"sizeBytes", 314572801, "sizeBytes:outOfRange"},
    {"sizeBytes", -1, "sizeBytes:outOfRange"},
    {"minSupportedVersion", kRemove, "minSupportedVersion:absent"},
    {"minSupportedVersion", true, "minSupportedVersion:notString"},
    {"minSupportedVersion", std::string(24, '1'), "minSupportedVersion:tooLong"},
    {"minSupportedVersion", "1.0.\n", "minSupportedVersion:controlChar"},
    {"minSupportedVersion", "1.0.070", "minSupportedVersion:notCanonical"},
    {"publishedAt", kRemove, "publishedAt:absent"},
    {"publishedAt", "1765000000", "publishedAt:notInt"},
    {"publishedAt", -1, "publishedAt:outOfRange"},
    {"publishedAt", 4102444801, "publishedAt:outOfRange"},
    {"sig", kRemove, "sig:absent"},
    {"sig", nullptr, "sig:absent"},
    {"sig", 64, "sig:notString"},
};

// Each row is checked twice: loadUpdateManifest must report manifestMalformed with the exact
// detail, and parseUpdateManifest must keep the decoded object while filling no fields. The rows
// pin the order within a member: null counts as absent, 1.0 is notInt, a trailing space passes the
// control check and fails as notCanonical, and a sha256 ending in '\n' fails the hex test. The
// unsigned 64-bit maximum for sizeBytes is notInt rather than outOfRange.
TEST(ParseUpdateManifest, EachDefectInValidationOrder) {
  for (const DefectCase& c : kDefects) {
    Doc doc = signedManifest();
    // Erase for the removal mark, otherwise overwrite; every row starts again from the valid
    // document.
    if (c.value.is_discarded()) {
      doc.erase(c.member);
    } else {
      doc[c.member] = c.value;
    }
    const ManifestLoadResult result = loadUpdateManifest(doc.dump(), kTestPublicKey);
    EXPECT_EQ(result.code, UpdateCode::manifestMalformed) << doc.dump();
    EXPECT_EQ(result.detail, c.detail) << doc.dump();
    const ManifestParseResult parsed = parseUpdateManifest(doc.dump());
    EXPECT_TRUE(parsed.json);  // the decoded object is kept for the caller
    EXPECT_FALSE(parsed.fields);
  }
}

TEST(ParseUpdateManifest, OnlyTheFirstDefectIsReported) {
  Doc doc = signedManifest();
  doc["sig"] = 1;
  doc["publishedAt"] = -5;
  doc["url"] = nullptr;
  // url comes before publishedAt and sig in _validate, so its defect is the one reported.
  EXPECT_EQ(parseUpdateManifest(doc.dump()).detail, "url:absent");
}

TEST(ParseUpdateManifest, LimitsAreInclusive) {
  const struct {
    const char* member;
    Doc value;
    std::optional<std::string> defect;
  } cases[] = {
      {"url", "https://h/" + std::string(502, 'u'), std::nullopt},  // 512 code units
      {"url", "https://h/" + std::string(501, 'u') + "\xF0\x9F\x98\x80",
       "url:tooLong"},                                 // a pair: 513
      {"url", "http://plain.example/", std::nullopt},  // judged later by the URL guard
      {"sizeBytes", 314572800, std::nullopt},
      {"sizeBytes", 1, std::nullopt},
      {"publishedAt", 4102444800, std::nullopt},
      {"publishedAt", 0, std::nullopt},
      {"version", "999999.999999.999999", std::nullopt},
      {"minSupportedVersion", "0.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    Doc doc = signedManifest();
    doc[c.member] = c.value;
    EXPECT_EQ(_validate(*json::parse(doc.dump())), c.defect) << doc.dump();
  }
}

TEST(ParseUpdateManifest, NotesKeptOnlyAsShortSingleLineText) {
  const std::pair<Doc, std::optional<std::string>> cases[] = {
      {"Fixes the microphone picker.", "Fixes the microphone picker."},
      {std::string(500, 'n'), std::string(500, 'n')},
      {std::string(501, 'n'), std::nullopt},
      {"two\nlines", std::nullopt},
      {"next\xC2\x85line", std::nullopt},
      {"line\xE2\x80\xA8sep", std::nullopt},
      {"para\xE2\x80\xA9sep", std::nullopt},
      {42, std::nullopt},
      {Doc::object(), std::nullopt},
      {nullptr, std::nullopt},
  };
  // Every row must still parse. 500 units are kept and 501 dropped, any newline or line-separator
  // sequence drops the text, and non-strings give none. The signing message must match the one
  // without notes, since notes are never signed.
  for (const auto& [notes, kept] : cases) {
    Doc doc = signedManifest();
    doc["notes"] = notes;
    const ManifestParseResult parsed = parseUpdateManifest(doc.dump());
    ASSERT_TRUE(parsed.fields) << doc.dump();
    EXPECT_EQ(parsed.fields->notes, kept) << doc.dump();
    EXPECT_EQ(parsed.fields->signingMessage(),
              parseUpdateManifest(signedManifest().dump()).fields->signingMessage());
  }
}

TEST(VerifyUpdateManifest, MissingOrInvalidObjectGivesNone) {
  // A null pointer and a non-object are refused before any validation.
  EXPECT_FALSE(verifyUpdateManifest(nullptr, kTestPublicKey));
  const json::Value array = *json::parse("[]");
  EXPECT_FALSE(verifyUpdateManifest(&array, kTestPublicKey));
  Doc doc = signedManifest();
  // sizeBytes 0 fails validation, so verifyUpdateManifest returns before checking a signature.
  doc["sizeBytes"] = 0;
  const json::Value invalid = *json::parse(doc.dump());
  EXPECT_FALSE(verifyUpdateManifest(&invalid, kTestPublicKey));
  const json::Value valid = *json::parse(signedManifest().dump());
  // The untouched document verifies, so each refusal above comes from its change.
  EXPECT_TRUE(verifyUpdateManifest(&valid, kTestPublicKey));
}

}  // namespace
}  // namespace varnel2::launcher
