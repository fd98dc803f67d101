// The update server and release key a launcher is built for, kept in its program file as one line
// of text so that the release command can check an image before publishing it:
//
//   VARNEL2-BUILD-IDENTITY base=<https://host[:port]> key=<44 base64 characters>;
//
// The launcher's channel address is made from this line, and the line from the same build
// settings as the key the launcher checks updates with, so it says what the launcher does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel2::launcher {

struct BuildIdentity {
  std::string baseUrl;
  std::string publicKey;
  bool operator==(const BuildIdentity&) const = default;
};

// This build's identity, read back from the marker line it carries.
const BuildIdentity& thisBuildIdentity();

// The identity a program file's bytes carry; nothing when there is none, when a line is cut or
// malformed, or when two lines disagree (a file that could be read two ways is not trusted).
std::optional<BuildIdentity> findBuildIdentity(std::string_view bytes);

}  // namespace varnel2::launcher
