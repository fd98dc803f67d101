// The publisher's documents and archives, checked with the launcher's own loaders and guards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>

#include "base/base64.h"
#include "payload_pack.h"
#include "publish_time.h"
#include "signed_documents.h"
#include "trust/sha256.h"
#include "trust/update_manifest.h"
#include "trust/update_revocation.h"

namespace varnel2::publish {
namespace {

using Doc = nlohmann::ordered_json;

// Dereferences the parse result, so every literal passed here must be a version the parser
// accepts.
launcher::AppVersion v(std::string_view text) { return *launcher::AppVersion::parse(text); }

// Gives each test a fresh signing key, its public key in the base64 form the launcher's loaders
// take, and a manifest request that a test may alter before signing.
class SignedDocuments : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test signs with its own newly generated key
  // and none relies on a fixed one.
  PrivateKey key = PrivateKey::generate();
  std::string publicKey = launcher::encodeBase64(*publicKeyOf(key));
  // Fields in order: version 1.0.80, payload url, a 64-character sha256, size 4242, minimum
  // supported version 1.0.70, and published time 1765000000.
  launcher::UpdateManifest request{
      v("1.0.80"),          "https://updates.example.invalid/varnel2/updates/p-1.0.80.zip",
      std::string(64, 'c'), 4242,
      v("1.0.70"),          1765000000};
};

// The limit is exactly 600 seconds. At now + 600 the time is accepted, at now + 601 it is refused.
// Past times, down to 0, always pass.
TEST(FutureTimeRefusal, OnlyMoreThanTenMinutesAheadIsRefused) {
  constexpr std::int64_t now = 1765000000;
  const struct {
    std::int64_t time;
    bool refused;
  } cases[] = {{0, false},         {now - 86400, false}, {now, false},
               {now + 600, false}, {now + 601, true},    {4102444800, true}};
  for (const auto& c : cases) {
    // A refusal must name the flag and its value and the excess in seconds: now + 601 yields "601
    // seconds ahead". It must also name the override flag.
    const auto refusal = futureTimeRefusal("published-at", c.time, now);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.time;
    if (refusal) {
      EXPECT_NE(refusal->find("--published-at " + std::to_string(c.time)), std::string::npos)
          << *refusal;
      EXPECT_NE(refusal->find(std::to_string(c.time - now) + " seconds ahead"), std::string::npos)
          << *refusal;
      EXPECT_NE(refusal->find("--allow-future-time"), std::string::npos) << *refusal;
    }
  }
}

// The manifest round-trips unchanged through the launcher's loader under the matching key. A key
// generated separately makes the same text fail with sigFail.
TEST_F(SignedDocuments, ManifestVerifiesThroughTheLauncherLoader) {
  const SignedDocument document = signedManifestDocument(request, key);
  ASSERT_TRUE(document.text) << document.error.value_or("");
  const launcher::ManifestLoadResult loaded =
      launcher::loadUpdateManifest(*document.text, publicKey);
  ASSERT_TRUE(loaded.manifest);
  EXPECT_EQ(*loaded.manifest, request);
  EXPECT_EQ(launcher::loadUpdateManifest(
                *document.text, launcher::encodeBase64(*publicKeyOf(PrivateKey::generate())))
                .code,
            launcher::UpdateCode::sigFail);
}

// Every change to a signed field's value yields sigFail. Adding notes or reordering keys yields no
// code at all, so the signature follows field values and ignores both key order and the notes
// field.
TEST_F(SignedDocuments, ManifestEditsAfterSigning) {
  const Doc signedDoc = Doc::parse(*signedManifestDocument(request, key).text);
  const std::pair<std::function<void(Doc&)>, std::optional<launcher::UpdateCode>> edits[] = {
      {[](Doc& d) { d["version"] = "1.0.81"; }, launcher::UpdateCode::sigFail},
      {[](Doc& d) { d["url"] = "https://updates.example.invalid/varnel2/updates/other.zip"; },
       launcher::UpdateCode::sigFail},
      {[](Doc& d) { d["sha256"] = std::string(64, 'd'); }, launcher::UpdateCode::sigFail},
      {[](Doc& d) { d["sizeBytes"] = 4243; }, launcher::UpdateCode::sigFail},
      {[](Doc& d) { d["minSupportedVersion"] = "1.0.0"; }, launcher::UpdateCode::sigFail},
      {[](Doc& d) { d["publishedAt"] = 1765000001; }, launcher::UpdateCode::sigFail},
      {[](Doc& d) { d["notes"] = "Added after signing."; }, std::nullopt},
      {[](Doc& d) {
         // ordered_json keeps insertion order when dumped, so this copy really serializes its keys
         // in a different order, schema and sig included.
         Doc reordered;
         for (const char* k : {"sig", "publishedAt", "url", "schema", "sha256",
                               "minSupportedVersion", "version", "sizeBytes"}) {
           reordered[k] = d[k];
         }
         d = reordered;
       },
       std::nullopt},
  };
  for (const auto& [edit, code] : edits) {
    // Each edit works on a fresh copy, so one edit never leaks into the next case.
    Doc doc = signedDoc;
    edit(doc);
    EXPECT_EQ(launcher::loadUpdateManifest(doc.dump(), publicKey).code, code) << doc.dump();
  }
}

// A url of 610 characters exceeds the launcher's limit. Because the publisher checks its output
// with the launcher's loader, it returns the loader's code and detail as an error and produces no
// text.
TEST_F(SignedDocuments, ManifestTheLauncherWouldRefuseIsNotWritten) {
  request.url = "https://h/" + std::string(600, 'u');
  const SignedDocument document = signedManifestDocument(request, key);
  EXPECT_FALSE(document.text);
  EXPECT_EQ(document.error,
            "the launcher would refuse this manifest: MANIFEST_MALFORMED url:tooLong");
}

TEST_F(SignedDocuments, RevocationListIsSortedSignedAndVerified) {
  const SignedDocument document =
      signedRevocationDocument(1765000000, {v("1.0.80"), v("1.0.9"), v("1.0.78")}, key);
  ASSERT_TRUE(document.text) << document.error.value_or("");
  const launcher::RevocationLoadResult loaded = launcher::loadRevocation(*document.text, publicKey);
  ASSERT_TRUE(loaded.revocation) << loaded.detail.value_or("");
  EXPECT_EQ(loaded.revocation->versions,
            (std::vector<launcher::AppVersion>{v("1.0.9"), v("1.0.78"), v("1.0.80")}));

  Doc edited = Doc::parse(*document.text);
  // Changing issuedAt after signing breaks the signature, which shows the issue time is covered by
  // it.
  edited["issuedAt"] = 1765000001;
  EXPECT_EQ(launcher::loadRevocation(edited.dump(), publicKey).detail, "sig:invalid");

  // An empty list with time 0 still produces a signed document. A version listed twice is refused
  // before signing.
  EXPECT_TRUE(signedRevocationDocument(0, {}, key).text);
  EXPECT_EQ(signedRevocationDocument(0, {v("1.0.8"), v("1.0.8")}, key).error,
            "a version is listed twice");
}

// Builds a throwaway release tree: the host and launcher executables, a version.json naming
// 1.0.80, and a file under data/.
class PackTree : public ::testing::Test {
 public:
  void SetUp() override {
    std::random_device random;
    // A random suffix keeps concurrent test runs from sharing one directory.
    dir =
        std::filesystem::temp_directory_path() / ("varnel2-pack-test-" + std::to_string(random()));
    std::filesystem::create_directories(dir / "data");
    put("varnel2.exe", std::string(3000, 'x'));
    put("varnel2-launcher.exe", "launcher");
    put("version.json", R"({"version":"1.0.80","built":"today"})");
    put("data/app.dat", "d");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void put(const std::string& name, const std::string& content) {
    // Binary mode writes the bytes exactly as given, with no newline translation on Windows.
    std::ofstream(dir / name, std::ios::binary) << content;
  }
  std::filesystem::path dir;
};

// The five entries are the data/ directory and four files. The reported sha256 must match the
// archive bytes, and packing twice must give identical archives.
TEST_F(PackTree, PacksAVersionDirectory) {
  const PackResult packed = packVersionDirectory(dir, v("1.0.80"));
  ASSERT_TRUE(packed.payload) << packed.error.value_or("");
  EXPECT_EQ(packed.payload->entryCount, 5u);  // data/ and four files
  EXPECT_EQ(packed.payload->sha256, launcher::sha256Hex(packed.payload->archive));
  // The same tree packs to the same bytes.
  EXPECT_EQ(packVersionDirectory(dir, v("1.0.80")).payload->archive, packed.payload->archive);
}

// Each case changes one thing in an otherwise valid tree and expects packing to fail with an error
// containing the given text.
TEST_F(PackTree, RefusesWhatTheLauncherWouldRefuse) {
  struct Case {
    const char* what;
    std::function<void(PackTree&)> change;
    const char* message;
  };
  std::vector<Case> cases = {
      {"no host", [](PackTree& t) { std::filesystem::remove(t.dir / "varnel2.exe"); },
       "no file varnel2.exe"},
      {"no launcher", [](PackTree& t) { std::filesystem::remove(t.dir / "varnel2-launcher.exe"); },
       "no file varnel2-launcher.exe"},
      {"other version", [](PackTree& t) { t.put("version.json", R"({"version":"1.0.81"})"); },
       "names version 1.0.81, not 1.0.80"},
      {"version.json not an object", [](PackTree& t) { t.put("version.json", "[]"); },
       "not a JSON object"},
      {"version.json too long",
       [](PackTree& t) {
         // With 4096 padding characters plus the JSON around them, the file is over the 4096-byte
         // limit.
         t.put("version.json", R"({"version":"1.0.80","x":")" + std::string(4096, 'x') + "\"}");
       },
       "larger than 4096 bytes"},
  };
#ifndef _WIN32
  // Names and links a Windows file system cannot hold, so a release built elsewhere must catch
  // them.
  cases.push_back({"device name", [](PackTree& t) { t.put("data/con.txt", "c"); },
                   "data/con.txt (name:reservedDevice)"});
  cases.push_back(
      {"trailing dot", [](PackTree& t) { t.put("data/x.", "c"); }, "(name:trailingDotOrSpace)"});
  cases.push_back({"colon", [](PackTree& t) { t.put("data/a:b", "c"); }, "(name:colon)"});
  // APP.dat and app.dat differ only in case, which a case-insensitive Windows file system treats
  // as one name.
  cases.push_back(
      {"case collision", [](PackTree& t) { t.put("data/APP.dat", "c"); }, "(name:duplicate)"});
  cases.push_back({"symbolic link",
                   [](PackTree& t) {
                     std::filesystem::create_symlink(t.dir / "varnel2.exe",
                                                     t.dir / "data" / "link");
                   },
                   "is a symbolic link"});
#endif
  for (const auto& c : cases) {
    // Each case starts from a freshly built tree in a new random directory and deletes it
    // afterwards, so no change carries into the next case.
    SetUp();
    c.change(*this);
    const PackResult packed = packVersionDirectory(dir, v("1.0.80"));
    EXPECT_FALSE(packed.payload) << c.what;
    EXPECT_NE(packed.error.value_or("").find(c.message), std::string::npos)
        << c.what << ": " << packed.error.value_or("");
    TearDown();
  }
}

}  // namespace
}  // namespace varnel2::publish
