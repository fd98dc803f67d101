// The signed revocation list: versions that must no longer run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnel2 {

// First line of every revocation signing message; differs from the manifest's tag so that neither
// document's signature verifies the other.
inline constexpr std::string_view kRevocationSigningDomain = "varnel2-revoke.v1";

struct RevocationSigningInputs {
  std::int64_t issuedAt = 0;
  std::int64_t schema = 1;
  std::vector<std::string> versions;  // as written in the document
};

// The domain tag, schema, issuedAt and the versions joined by ",", one per line, joined by "\n"
// without a final line feed. No versions give an empty last line.
std::string revocationSigningMessage(const RevocationSigningInputs& inputs);

}  // namespace varnel2
