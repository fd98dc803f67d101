/*
 * Tests the revocation signing message, the loading and rejection of revocation lists, and
 * decideRevocation. Documents are ordered JSON built from signedList, whose members match the
 * fixed signature kRevocationSig under kTestPublicKey. Each case changes one member of that list,
 * so it isolates a single defect. The defect table follows the order in which load checks members,
 * so each expected detail is the first defect that loadRevocation reports for that body.
 */
#include "trust/update_revocation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "ed25519_test_vectors.h"
#include "signed_document_test_keys.h"

namespace varnel2::launcher {
namespace {

using Doc = nlohmann::ordered_json;
using namespace varnel2::launcher::test_support;

// Changing any of these four values breaks kRevocationSig, which is why well-formed but altered
// lists expect sig:invalid.
Doc signedList() {
  return Doc{{"schema", 1},
             {"issuedAt", kRevocationIssuedAt},
             {"versions", {"1.0.78", "1.0.80"}},
             {"sig", kRevocationSig}};
}

// Dereferences the parse without checking it, so it must only be given canonical version literals.
AppVersion v(std::string_view text) { return *AppVersion::parse(text); }

// The body is serialized with dump, so member order follows signedList.
RevocationLoadResult load(const Doc& doc, std::string_view key = kTestPublicKey) {
  return loadRevocation(doc.dump(), key);
}

TEST(RevocationSigningMessage, FourLinesVersionsJoinedByComma) {
  EXPECT_EQ(
      revocationSigningMessage({.issuedAt = 42, .schema = 1, .versions = {"1.0.79", "1.0.80"}}),
      "varnel2-revoke.v1\n1\n42\n1.0.79,1.0.80");
  // An empty version list still leaves the line feed before the empty last line.
  EXPECT_EQ(revocationSigningMessage({.issuedAt = 0, .schema = 1, .versions = {}}),
            "varnel2-revoke.v1\n1\n0\n");
}

TEST(LoadRevocation, SignedListVerifies) {
  const RevocationLoadResult result = load(signedList());
  ASSERT_TRUE(result.revocation) << result.detail.value_or("");
  EXPECT_FALSE(result.detail);
  EXPECT_EQ(result.revocation->versions, (std::vector<AppVersion>{v("1.0.78"), v("1.0.80")}));
  EXPECT_TRUE(result.revocation->revokes(v("1.0.80")));
  EXPECT_FALSE(result.revocation->revokes(v("1.0.79")));

  Doc extra = signedList();
  // The extra member is not part of the signing message, so the original signature still verifies.
  extra["comment"] = "members the launcher does not read are not signed";
  EXPECT_TRUE(load(extra).revocation);
}

TEST(LoadRevocation, EmptySignedListRevokesNothing) {
  Doc doc = signedList();
  doc["versions"] = Doc::array();
  // The empty list changes the message, so it needs its own signature.
  doc["sig"] = kEmptyRevocationSig;
  const RevocationLoadResult result = load(doc);
  ASSERT_TRUE(result.revocation) << result.detail.value_or("");
  EXPECT_TRUE(result.revocation->versions.empty());
  // The pointer offers a fall-back, but an empty list revokes nothing, so the decision is
  // notLocal.
  EXPECT_EQ(decideRevocation(v("1.0.80"), CurrentPointer::of(v("1.0.80"), v("1.0.79")),
                             *result.revocation),
            RevocationDecision(RevocationNoAction{"notLocal"}));
}

// Builds the inside of a JSON array without brackets; count 3 gives "1.0.0","1.0.1","1.0.2", which
// is ascending and canonical, so only the count can fail.
std::string tooManyVersions(int count) {
  std::string list;
  for (int i = 0; i < count; ++i) list += (i ? ",\"1.0." : "\"1.0.") + std::to_string(i) + "\"";
  return list;
}

// Every defect in load order, each from a list that is otherwise signed and valid.
TEST(LoadRevocation, EachDefectInOrder) {
  auto signature = *decodeBase64Strict(kRevocationSig);
  auto flipped = signature;
  // Flips one bit of a decoded signature byte, which keeps the length valid so only verification
  // can fail.
  flipped[33] ^= 0x80;
  std::vector<std::uint8_t> longer = signature;
  // One extra byte makes the decoded signature the wrong length, which gives sig:badLength.
  longer.push_back(1);
  const std::string validBody = signedList().dump();
  auto withMember = [](const char* member, const Doc& value) {
    Doc doc = signedList();
    doc[member] = value;
    return doc.dump();
  };
  auto without = [](const char* member) {
    Doc doc = signedList();
    doc.erase(member);
    return doc.dump();
  };
  // Swaps the quoted placeholder "@" (three characters) for raw list text, so the array reaches
  // the loader exactly as written, with the other members in signedList order.
  auto withRawVersions = [](const std::string& list) {
    Doc doc = signedList();
    doc["versions"] = "@";
    std::string text = doc.dump();
    text.replace(text.find("\"@\""), 3, "[" + list + "]");
    return text;
  };
  // The overCap body pads validBody with spaces to 16385 bytes, one past kMaxRevocationBodyUnits;
  // since it is all ASCII, bytes equal UTF-16 units. The key-defect cases come before the
  // signature cases, and the signature made under the manifest tag shows that the domain tag keeps
  // documents from verifying each other. The last lists are well formed, but they change the
  // signed text.
  const struct {
    std::string body;
    std::string_view key;
    const char* detail;
  } cases[] = {
      {"", kTestPublicKey, "body:empty"},
      {validBody + std::string(16385 - validBody.size(), ' '), kTestPublicKey, "body:overCap"},
      {"   ", kTestPublicKey, "body:unparseable"},
      {"{\"schema\":1", kTestPublicKey, "body:unparseable"},
      {"[1]", kTestPublicKey, "root:notAnObject"},
      {without("schema"), kTestPublicKey, "schema:absent"},
      {withMember("schema", nullptr), kTestPublicKey, "schema:absent"},
      {withMember("schema", 1.0), kTestPublicKey, "schema:notInt"},
      {withMember("schema", 3), kTestPublicKey, "schema:unsupported"},
      {without("issuedAt"), kTestPublicKey, "issuedAt:absent"},
      {withMember("issuedAt", "0"), kTestPublicKey, "issuedAt:notInt"},
      {withMember("issuedAt", -1), kTestPublicKey, "issuedAt:outOfRange"},
      {withMember("issuedAt", 4102444801), kTestPublicKey, "issuedAt:outOfRange"},
      {without("versions"), kTestPublicKey, "versions:absent"},
      {withMember("versions", nullptr), kTestPublicKey, "versions:absent"},
      {withMember("versions", "1.0.80"), kTestPublicKey, "versions:notList"},
      {withRawVersions(tooManyVersions(33)), kTestPublicKey, "versions:tooMany"},
      {withRawVersions("\"1.0.1\",180"), kTestPublicKey, "versions:entryNotString"},
      {withRawVersions("\"1.0.1\",\"1.0.100000000000000000000\""), kTestPublicKey,
       "versions:tooLong"},
      {withRawVersions("\"1.0.1\",\"1.0.080\""), kTestPublicKey, "versions:notCanonical"},
      {withRawVersions("\"1.0.80\",\"1.0.80\""), kTestPublicKey, "versions:notStrictlyAscending"},
      {withRawVersions("\"1.0.80\",\"1.0.78\""), kTestPublicKey, "versions:notStrictlyAscending"},
      {without("sig"), kTestPublicKey, "sig:absent"},
      {withMember("sig", nullptr), kTestPublicKey, "sig:absent"},
      {withMember("sig", 7), kTestPublicKey, "sig:notString"},
      {validBody, "AAAA", "sig:badKey"},
      {validBody, "not base64", "sig:badKey"},
      {validBody, kPlaceholderPublicKey, "sig:placeholderKey"},
      {withMember("sig", std::string(kIdentityZeroSig)), kPlaceholderPublicKey,
       "sig:placeholderKey"},
      {withMember("sig", std::string(kIdentityZeroSig)), kSmallOrderPublicKey, "sig:smallOrderKey"},
      {withMember("sig", std::string(kIdentityZeroSig)), kNonCanonicalPublicKey,
       "sig:nonCanonicalKey"},
      {withMember("sig", encodeBase64(longer)), kTestPublicKey, "sig:badLength"},
      {withMember("sig", std::string(kRevocationSig.substr(0, 86))), kTestPublicKey, "sig:invalid"},
      {withMember("sig", encodeBase64(flipped)), kTestPublicKey, "sig:invalid"},
      {withMember("sig", encodeBase64(withScalarPlusGroupOrder(signature))), kTestPublicKey,
       "sig:invalid"},
      {withMember("sig", kRevocationSigUnderManifestTag), kTestPublicKey, "sig:invalid"},
      {withMember("issuedAt", kRevocationIssuedAt + 1), kTestPublicKey, "sig:invalid"},
      {withRawVersions("\"1.0.78\",\"1.0.81\""), kTestPublicKey, "sig:invalid"},
      {withRawVersions("\"1.0.80\""), kTestPublicKey, "sig:invalid"},
      {validBody, kOtherPublicKey, "sig:invalid"},
  };
  // Uses loadRevocation directly so each case can supply its own key; the body prefix identifies a
  // failing case.
  for (const auto& c : cases) {
    const RevocationLoadResult result = loadRevocation(c.body, c.key);
    EXPECT_FALSE(result.revocation) << c.body.substr(0, 200);
    EXPECT_EQ(result.detail, c.detail) << c.body.substr(0, 200);
  }
}

TEST(LoadRevocation, ThirtyTwoVersionsPassTheCountTest) {
  Doc doc = signedList();
  doc["versions"] = Doc::array();
  for (int i = 0; i < 32; ++i) doc["versions"].push_back("1.0." + std::to_string(i));
  // Exactly 32 entries pass the count check, and sig:invalid proves every member check passed,
  // since kRevocationSig covers a different list.
  EXPECT_EQ(load(doc).detail, "sig:invalid");  // got past every member test
}

TEST(DecideRevocation, EdgeCases) {
  // issuedAt keeps its default of 0; decideRevocation reads only versions.
  const Revocation only80{{v("1.0.80")}};
  const Revocation both{{v("1.0.79"), v("1.0.80")}};
  const auto pointer = [](const char* version, std::optional<AppVersion> previous) {
    return std::optional<CurrentPointer>(CurrentPointer::of(v(version), previous));
  };
  const struct {
    const char* what;
    const char* current;
    std::optional<CurrentPointer> pointer;
    // Held by reference, and only and both outlive the table.
    const Revocation& list;
    RevocationDecision expected;
  } cases[] = {
      {"rollback to previous", "1.0.80", pointer("1.0.80", v("1.0.79")), only80,
       RevocationRollback{v("1.0.80"), v("1.0.79")}},
      {"previous revoked too", "1.0.80", pointer("1.0.80", v("1.0.79")), both,
       RevocationStuck{v("1.0.80")}},
      {"no pointer", "1.0.80", std::nullopt, only80, RevocationStuck{v("1.0.80")}},
      {"pointer without fall-back", "1.0.80", pointer("1.0.80", std::nullopt), only80,
       RevocationStuck{v("1.0.80")}},
      {"fall-back is newer", "1.0.80", pointer("1.0.80", v("1.0.81")), only80,
       RevocationStuck{v("1.0.80")}},
      {"fall-back equals current", "1.0.80", pointer("1.0.81", v("1.0.80")), only80,
       RevocationStuck{v("1.0.80")}},
      {"running version not listed", "1.0.79", pointer("1.0.80", v("1.0.78")), only80,
       RevocationNoAction{"notLocal"}},
      {"not listed, no pointer", "1.0.79", std::nullopt, only80, RevocationNoAction{"notLocal"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decideRevocation(v(c.current), c.pointer, c.list), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace varnel2::launcher
