// Release-key rotation. The key built into the launcher is generation 0. Each later generation is a
// set of keys with a threshold, published in the server's key document ("keys.json") as one link
// of a chain; a link counts only when enough keys of the set before it and enough of its own keys
// signed it, so neither a stolen old key nor a stolen new key alone can make a generation. The
// launcher keeps the newest generation it accepted and never goes back: documents signed only by
// an older set are refused from then on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/launcher_json.h"

namespace varnel2::launcher {

inline constexpr std::string_view kKeySetSigningDomain = "varnel2-keys.v1";
inline constexpr std::size_t kMaxKeyChainLinks = 16;
inline constexpr std::size_t kMaxKeysPerSet = 4;
inline constexpr std::size_t kMaxKeyChainBodyUnits = 32768;
// A document carries at most this many signatures; more are refused unread.
inline constexpr std::size_t kMaxDocumentSignatures = 8;

// The keys of one generation (base64 Ed25519 public keys, distinct) and how many of them must
// sign. issuedAt is when the set's link was signed (0 for the built-in key).
struct KeySet {
  std::int64_t generation = 0;
  std::vector<std::string> keys;
  std::int64_t threshold = 1;
  std::int64_t issuedAt = 0;

  friend bool operator==(const KeySet&, const KeySet&) = default;
};

// Generation 0: the launcher's built-in key alone.
[[nodiscard]] KeySet builtInKeySet(std::string publicKey);

// The message a link's signatures cover: the domain tag, generation, threshold, issuedAt and the
// keys joined by ",", one per line, without a final line feed.
[[nodiscard]] std::string keySetSigningMessage(const KeySet& set);

// Whether at least `set.threshold` distinct keys of `set` made a valid signature over `message`
// among `signatures` (the document's "signatures" member: an array of {"key", "sig"} objects).
// None when they did; otherwise the first defect: "signatures:absent", "signatures:notList",
// "signatures:tooMany", "signatures:entryMalformed", or "signatures:belowThreshold" (too few valid
// signatures by keys of the set; signatures by other keys are ignored). Never throws.
[[nodiscard]] std::optional<std::string> checkSetSignatures(const json::Value* signatures,
                                                            const KeySet& set,
                                                            std::string_view message);

// Exactly one of links and detail is set.
struct KeyChainResult {
  std::optional<std::vector<KeySet>> links;  // generation 1 onwards, in order; may be empty
  std::optional<std::string> detail;
};

// Verifies a key document from the root set: its links in order, each one generation above the one
// before ("chain:skippedGeneration" otherwise), each signed by the set before it
// ("chain:notSignedByPrevious") and by its own keys ("chain:notSignedByNew"). Bounds: the body
// ("body:overCap"), at most kMaxKeyChainLinks links ("chain:tooLong") of 1 to kMaxKeysPerSet
// distinct valid keys each. Other defects name the member ("link:keys:duplicate", ...). Never
// throws.
[[nodiscard]] KeyChainResult verifyKeyChain(std::string_view text, const KeySet& root);

// A digest of a set (SHA-256 of its signing message, lower-case hexadecimal): what an install
// keeps of the set it trusts, so that losing the key document does not lose which keys they were.
[[nodiscard]] std::string keySetDigest(const KeySet& set);

// What a launcher that trusts `known` makes of a key document: the newest set when the chain goes
// beyond `known` and agrees with it at `known`'s generation; `known` itself otherwise, with the
// refusal: the chain's own defect, "chain:older" (it ends below `known`: a replayed document) or
// "chain:forked" (its set at `known`'s generation is another one). When only `known`'s generation
// is known (the key document was lost), `knownDigest` stands for its keys.
struct KeyAdoption {
  KeySet trusted;
  bool advanced = false;
  std::optional<std::string> refusal;
};
[[nodiscard]] KeyAdoption adoptKeyChain(const KeySet& known, std::string_view chainText,
                                        const KeySet& root,
                                        const std::optional<std::string>& knownDigest = {});

}  // namespace varnel2::launcher
