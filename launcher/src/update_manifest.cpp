#include "update_manifest.h"

namespace varnel2 {

std::string updateSigningMessage(const UpdateSigningInputs& in) {
  std::string message(kUpdateSigningDomain);
  for (const std::string& line :
       {std::to_string(in.schema), in.version, in.url, in.sha256, std::to_string(in.sizeBytes),
        in.minSupportedVersion, std::to_string(in.publishedAt)}) {
    message += '\n';
    message += line;
  }
  return message;
}

}  // namespace varnel2
