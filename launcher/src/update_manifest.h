// The signed channel manifest: its signing message, validation and verification.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varnel2 {

// First line of every manifest signing message, so that a manifest signature is never valid for
// any other kind of signed document.
inline constexpr std::string_view kUpdateSigningDomain = "varnel2-update.v1";

// The values a manifest signature covers, versions as canonical text.
struct UpdateSigningInputs {
  std::int64_t schema = 1;
  std::string version;
  std::string url;
  std::string sha256;
  std::int64_t sizeBytes = 0;
  std::string minSupportedVersion;
  std::int64_t publishedAt = 0;
};

// The domain tag and the seven values, one per line, joined by "\n" without a final line feed.
std::string updateSigningMessage(const UpdateSigningInputs& inputs);

}  // namespace varnel2
