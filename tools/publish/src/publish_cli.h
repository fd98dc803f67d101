// The varnel2-publish command line: key generation, payload packing, and writing and checking
// the signed channel manifest and revocation list with the launcher's own verification code.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace varnel2::publish {

inline constexpr int kExitOk = 0;
inline constexpr int kExitRejected = 1;  // verify: the document would be refused by the launcher
inline constexpr int kExitError = 2;     // bad input or a failed step; nothing was written

// args are the UTF-8 arguments after the program name.
int runPublisher(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace varnel2::publish
