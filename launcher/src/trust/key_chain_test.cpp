#include "trust/key_chain.h"

#include <gtest/gtest.h>

#include "transaction_test_support.h"
#include "trust/update_manifest.h"

namespace varnel2::launcher {
namespace {

using namespace varnel2::launcher::test_support;

// Generation 0 is key 0 (the built-in key); later generations use keys 1 to 6.
struct Keys {
  std::vector<publish::PrivateKey> all;
  Keys() {
    for (std::uint8_t n = 0; n < 7; ++n)
      all.push_back(numberedKey(static_cast<std::uint8_t>(n + 1)));
  }
  const publish::PrivateKey* operator[](std::size_t i) const { return &all.at(i); }
  std::string pub(std::size_t i) const { return publicKeyText(all.at(i)); }
  KeySet root() const { return builtInKeySet(pub(0)); }
  KeySet set(std::int64_t generation, std::vector<std::size_t> members,
             std::int64_t threshold = 1) const {
    KeySet s{generation, {}, threshold, 1765000000 + generation};
    for (std::size_t m : members) s.keys.push_back(pub(m));
    return s;
  }
};

// A manifest sealed by `signers` as generation `generation`, first-signed by the built-in key.
std::string sealedManifest(const Keys& k, std::int64_t generation,
                           std::vector<const publish::PrivateKey*> signers) {
  const UpdateManifest m{*AppVersion::parse("1.0.80"), kTxnPayloadUrl, std::string(64, 'a'), 10,
                         *AppVersion::parse("1.0.70"), 1790000000};
  return *publish::signedManifestDocument(m, *k[0], {generation, std::move(signers), 1790086400})
              .text;
}

// What a launcher that trusts `known` makes of each key document, and whether it then takes a
// channel document sealed by the built-in key's generation.
TEST(KeyChain, AdoptionTable) {
  const Keys k;
  const KeySet g1 = k.set(1, {1});
  const KeySet g2 = k.set(2, {2, 3, 4}, 2);
  const json::Value link1 = keyLink(g1, {k[0], k[1]});
  const json::Value link2 = keyLink(g2, {k[1], k[2], k[4]});
  const std::string toG1 = keyDocument({link1});
  const std::string toG2 = keyDocument({link1, link2});
  json::Array longest;  // the longest chain a launcher takes; one more link is too many
  for (std::int64_t g = 1; g <= static_cast<std::int64_t>(kMaxKeyChainLinks); ++g) {
    const std::size_t previous = g == 1 ? 0 : static_cast<std::size_t>(1 + (g - 2) % 6);
    const std::size_t next = static_cast<std::size_t>(1 + (g - 1) % 6);
    longest.push_back(keyLink(k.set(g, {next}), {k[previous], k[next]}));
  }
  json::Array tooLong = longest;
  tooLong.push_back(keyLink(k.set(kMaxKeyChainLinks + 1, {1}), {k[4], k[1]}));
  const KeySet last = k.set(kMaxKeyChainLinks, {1 + (kMaxKeyChainLinks - 1) % 6});
  const KeySet lost{2, {}, 1, 0};  // a record of generation 2 whose key document was lost

  struct Case {
    const char* name;
    KeySet known;
    std::string document;
    KeySet trusted;
    std::optional<std::string> refusal;
  } cases[] = {
      {"nothing rotated yet", k.root(), keyDocument({}), k.root(), std::nullopt},
      {"good rotation", k.root(), toG1, g1, std::nullopt},
      {"two rotations at once, 2 of 3", k.root(), toG2, g2, std::nullopt},
      {"the next rotation", g1, toG2, g2, std::nullopt},
      {"nothing new", g1, toG1, g1, std::nullopt},
      {"kept key document lost", lost, toG2, g2, std::nullopt},
      {"longest chain", k.root(), keyDocument(longest), last, std::nullopt},
      {"chain too long", k.root(), keyDocument(tooLong), k.root(), "chain:tooLong"},
      {"skipped generation", k.root(), keyDocument({keyLink(k.set(2, {2}), {k[0], k[2]})}),
       k.root(), "chain:skippedGeneration"},
      {"signed by the new side only", k.root(), keyDocument({keyLink(g1, {k[1]})}), k.root(),
       "chain:notSignedByPrevious"},
      {"signed by the old side only", k.root(), keyDocument({keyLink(g1, {k[0]})}), k.root(),
       "chain:notSignedByNew"},
      {"new side below its threshold", g1, keyDocument({link1, keyLink(g2, {k[1], k[2]})}), g1,
       "chain:notSignedByNew"},
      {"old side signed by a stranger", k.root(), keyDocument({keyLink(g1, {k[5], k[1]})}),
       k.root(), "chain:notSignedByPrevious"},
      {"replayed older key document", g2, toG1, g2, "chain:older"},
      {"another set at a known generation", g1, keyDocument({keyLink(k.set(1, {3}), {k[0], k[3]})}),
       g1, "chain:forked"},
      {"a key listed twice", k.root(),
       keyDocument({keyLink(KeySet{1, {k.pub(1), k.pub(1)}, 1, 1}, {k[0], k[1]})}), k.root(),
       "link:keys:duplicate"},
      {"the placeholder key", k.root(),
       keyDocument({keyLink(KeySet{1, {std::string(43, 'A') + "="}, 1, 1}, {k[0]})}), k.root(),
       "link:keys:invalid"},
      {"threshold above the keys", k.root(), keyDocument({keyLink(k.set(1, {1}, 2), {k[0], k[1]})}),
       k.root(), "link:threshold:outOfRange"},
      {"not JSON", g1, "{", g1, "body:unparseable"},
      {"over the cap", g1, std::string(kMaxKeyChainBodyUnits + 1, ' '), g1, "body:overCap"},
  };
  const std::string retiredKeyManifest = sealedManifest(k, 0, {k[0]});
  for (const Case& c : cases) {
    const KeyAdoption adoption = adoptKeyChain(c.known, c.document, k.root());
    EXPECT_EQ(adoption.trusted, c.trusted) << c.name;
    EXPECT_EQ(adoption.refusal, c.refusal) << c.name;
    EXPECT_EQ(adoption.advanced, c.trusted != c.known) << c.name;
    // Once a later generation is trusted, the built-in key's seal is a retired key's.
    const ManifestLoadResult loaded =
        loadUpdateManifest(retiredKeyManifest, DocumentTrust{adoption.trusted, true, 1790000000});
    EXPECT_EQ(loaded.detail, adoption.trusted.generation == 0
                                 ? std::nullopt
                                 : std::optional<std::string>("seal:retiredGeneration"))
        << c.name;
  }
  // The key document was lost: the kept digest of the generation's set stands for its keys, so a
  // chain from the built-in key forked with the retired key and a stranger's is refused.
  const KeySet lostAt1{1, {}, 1, 0};
  const std::string forked = keyDocument({keyLink(k.set(1, {3}), {k[0], k[3]})});
  struct Lost {
    const char* name;
    std::string document;
    KeySet trusted;
    std::optional<std::string> refusal;
  } lostCases[] = {
      {"the same set comes back", toG1, g1, std::nullopt},
      {"the same set and the next", toG2, g2, std::nullopt},
      {"a fork at the generation", forked, lostAt1, "chain:forked"},
  };
  for (const Lost& c : lostCases) {
    const KeyAdoption adoption = adoptKeyChain(lostAt1, c.document, k.root(), keySetDigest(g1));
    EXPECT_EQ(adoption.trusted, c.trusted) << c.name;
    EXPECT_EQ(adoption.refusal, c.refusal) << c.name;
  }
  // The trusted generation's own keys seal what it accepts, and a threshold of them is needed.
  EXPECT_TRUE(
      loadUpdateManifest(sealedManifest(k, 2, {k[2], k[4]}), DocumentTrust{g2, true, 1790000000})
          .manifest);
  EXPECT_EQ(
      loadUpdateManifest(sealedManifest(k, 2, {k[2], k[5]}), DocumentTrust{g2, true, 1790000000})
          .detail,
      "seal:signatures:belowThreshold");
}

}  // namespace
}  // namespace varnel2::launcher
