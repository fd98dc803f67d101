#include "update_revocation.h"

namespace varnel2 {

std::string revocationSigningMessage(const RevocationSigningInputs& in) {
  std::string message(kRevocationSigningDomain);
  message += '\n';
  message += std::to_string(in.schema);
  message += '\n';
  message += std::to_string(in.issuedAt);
  message += '\n';
  for (std::size_t i = 0; i < in.versions.size(); ++i) {
    if (i > 0) message += ',';
    message += in.versions[i];
  }
  return message;
}

}  // namespace varnel2
