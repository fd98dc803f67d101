/*
 * Checks that trust records parse back exactly what formatTrustRecord writes and refuse every
 * other shape, then drives TrustStore::read through a table of record and key-document
 * combinations. Each case starts from an in-memory file system holding only the updater directory,
 * adds whichever of the two files it keeps, reads once, and compares the trusted key set,
 * keysKnown, the seal flag and the generation. The expected results show the generation following
 * whichever file reaches further, and a recorded digest that the document's set does not match
 * leaving the keys unknown at the recorded generation.
 */
#include "trust/trust_store.h"

#include <gtest/gtest.h>

#include "memory_updater_fs.h"
#include "transaction_test_support.h"

namespace varnel2::launcher {
namespace {

using namespace varnel2::launcher::test_support;

TEST(TrustRecord, ReadsOnlyWhatItWrites) {
  // One record without a digest and one with a 64-character digest, which must both survive a
  // format and parse unchanged.
  for (const TrustRecord& record :
       {TrustRecord{3, true}, TrustRecord{3, true, std::string(64, 'e')}})
    EXPECT_EQ(parseTrustRecord(formatTrustRecord(record)), record);
  // Refused: empty text, non-objects, schema 2, a negative or fractional generation, a non-boolean
  // or missing seal flag, and a digest that is two characters long or not a string.
  for (const char* text :
       {"", "{}", "[]", R"({"schema":2,"keyGeneration":1,"sealRequired":true})",
        R"({"schema":1,"keyGeneration":-1,"sealRequired":true})",
        R"({"schema":1,"keyGeneration":1.0,"sealRequired":true})",
        R"({"schema":1,"keyGeneration":1,"sealRequired":1})", R"({"schema":1,"keyGeneration":1})",
        R"({"schema":1,"keyGeneration":1,"sealRequired":true,"keySetSha256":"ab"})",
        R"({"schema":1,"keyGeneration":1,"sealRequired":true,"keySetSha256":1})"}) {
    EXPECT_EQ(parseTrustRecord(text), std::nullopt) << text;
  }
}

// What an install trusts after what its two files say, whatever happened to them.
TEST(TrustStore, TheGenerationComesFromTheRecordOrTheKeptDocumentWhicheverIsHigher) {
  const publish::PrivateKey builtIn = testKey(), first = numberedKey(7), second = numberedKey(8);
  const KeySet root = builtInKeySet(kTxnPublicKey);
  const KeySet g1{1, {publicKeyText(first)}, 1, 100};
  const KeySet g2{2, {publicKeyText(second)}, 1, 200};
  // Built-in key to generation 1 to generation 2, each link listed with the keys that sign it;
  // several cases below expect g2 to be read from it.
  const std::string toG2 =
      keyDocument({keyLink(g1, {&builtIn, &first}), keyLink(g2, {&first, &second})});
  // What read reports when the record names a generation the kept document cannot give: that
  // generation, with no keys.
  const KeySet lostAt2{2, {}, 1, 0};
  const KeySet lostAt1{1, {}, 1, 0};
  const publish::PrivateKey thief = numberedKey(9);
  // generation 1 forked from the built-in key with a thief's key, and on to a second generation
  const KeySet fork1{1, {publicKeyText(thief)}, 1, 150};
  // Ends at the same g2 as toG2 but passes through fork1, so only a recorded digest of g1 can tell
  // the two documents apart.
  const std::string forkToG2 =
      keyDocument({keyLink(fork1, {&builtIn, &thief}), keyLink(g2, {&thief, &second})});
  const auto withDigest = [](std::int64_t generation, const KeySet& set) {
    return formatTrustRecord({generation, true, keySetDigest(set)});
  };

  // One combination of kept files and what read must make of it; trusted is the whole expected key
  // set, including its generation.
  struct Case {
    const char* name;
    std::optional<std::string> record;
    std::optional<std::string> keys;
    KeySet trusted;
    bool keysKnown;
    bool sealRequired;
  } cases[] = {
      {"nothing kept", std::nullopt, std::nullopt, root, true, false},
      {"record and document agree", formatTrustRecord({2, true}), toG2, g2, true, true},
      {"record lost, document kept", std::nullopt, toG2, g2, true, false},
      {"record behind the document", formatTrustRecord({1, false}), toG2, g2, true, false},
      {"record of generation 1 only", formatTrustRecord({1, true}),
       keyDocument({keyLink(g1, {&builtIn, &first})}), g1, true, true},
      {"document lost", formatTrustRecord({2, true}), std::nullopt, lostAt2, false, true},
      {"document altered", formatTrustRecord({2, true}),
       keyDocument({keyLink(g1, {&first}), keyLink(g2, {&first, &second})}), lostAt2, false, true},
      {"record damaged", std::string("{"), std::nullopt, root, true, false},
      {"kept digest agrees", withDigest(2, g2), toG2, g2, true, true},
      {"kept digest agrees, the document goes further", withDigest(1, g1), toG2, g2, true, true},
      {"document replaced by a fork", withDigest(1, g1),
       keyDocument({keyLink(fork1, {&builtIn, &thief})}), lostAt1, false, true},
      {"document replaced by a fork that goes further", withDigest(1, g1), forkToG2, lostAt1, false,
       true},
  };
  // A fresh file system for each case, so no file from one case is seen by the next.
  for (const Case& c : cases) {
    MemoryUpdaterFs fs;
    const UpdateLayout layout{"C:\\inst"};
    fs.addDirectory(layout.updaterDir());
    if (c.record) fs.addFile(layout.trustPath(), *c.record);
    if (c.keys) fs.addFile(layout.keyChainPath(), *c.keys);
    const InstallTrust trust = TrustStore(layout, fs, root).read();
    EXPECT_EQ(trust.keys, c.trusted) << c.name;
    EXPECT_EQ(trust.keysKnown, c.keysKnown) << c.name;
    EXPECT_EQ(trust.record.sealRequired, c.sealRequired) << c.name;
    // Holds even when the keys are lost, because lostAt1 and lostAt2 carry the recorded
    // generation.
    EXPECT_EQ(trust.record.keyGeneration, c.trusted.generation) << c.name;
  }
}

}  // namespace
}  // namespace varnel2::launcher
