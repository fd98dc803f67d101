/*
 * Writes and reads the publisher's private key file: a header line, then the base64 of the key
 * seed. Writing goes through writeOutputFile with owner-only access and replacement refused.
 * Reading does the following in order: outside Windows it checks that the file is a regular file
 * with no group or other permission bits, then reads at most 4096 bytes, matches the header and
 * decodes the body strictly. Each buffer that held the encoded or decoded seed is zeroed before it
 * is released. The text is zeroed through WipedText, and the decoded bytes by explicit fills on
 * both the refusal and the success path.
 */
#include "key_file.h"

#include <sys/stat.h>

#include "base/base64.h"
#include "output_file.h"

namespace varnel2::publish {
namespace {

// Overwrites a text that held key material before it is released.
struct WipedText {
  std::string text;
  ~WipedText() {
    // The stores go through a volatile pointer so they are not dropped as dead writes just before
    // the string's memory is freed.
    volatile char* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  }
};

#ifndef _WIN32
// Windows has no POSIX mode bits; there the file's access list comes from its folder.
std::optional<std::string> checkOwnerOnly(const std::filesystem::path& path) {
  struct stat info {};
  // lstat judges a symbolic link as itself, so a link to a key file is reported as not a regular
  // file instead of its target being checked.
  if (::lstat(path.c_str(), &info) != 0) return displayPath(path) + " does not exist";
  if (!S_ISREG(info.st_mode)) return displayPath(path) + " is not a regular file";
  // 077 masks every group and other permission bit: a file with mode 0600 or 0700 passes, while
  // 0640 or 0604 is refused.
  if ((info.st_mode & 077) != 0) {
    return displayPath(path) +
           " can be read or written by other users; restrict it with: chmod 600 " +
           displayPath(path);
  }
  return std::nullopt;
}
#endif

}  // namespace

std::optional<std::string> writePrivateKeyFile(const std::filesystem::path& path,
                                               const PrivateKey& key) {
  WipedText content;
  // The encoded seed is built inside WipedText, so it is overwritten as soon as the write has
  // returned, whether the write succeeded or not.
  content.text = std::string(kKeyFileHeader) + "\n" + launcher::encodeBase64(key.seed()) + "\n";
  return writeOutputFile(path, content.text, OutputAccess::ownerOnly, OutputReplace::refused);
}

std::optional<std::string> readPrivateKeyFile(const std::filesystem::path& path, PrivateKey& key) {
  const std::string shown = displayPath(path);
#ifndef _WIN32
  if (auto refused = checkOwnerOnly(path)) return refused;
#endif
  WipedText content;
  // A key file is one header line and one short base64 line, so 4096 bytes bounds any wrong file
  // given as --key.
  if (auto failed = readInputFile(path, 4096, content.text)) return failed;
  const std::string_view text = content.text;
  const std::string header = std::string(kKeyFileHeader) + "\n";
  const std::string_view prefix = text.substr(0, header.size());
  // On a text shorter than the header, substr gives a shorter prefix, which cannot equal the
  // header, so an empty or truncated file is refused here.
  if (prefix != header) return shown + " is not a varnel2-publish private key file";
  std::string_view body = text.substr(header.size());
  // Exactly one trailing line end, CRLF or LF, is removed, so a file saved with Windows line ends
  // still reads; anything else left over reaches the strict decoder and is refused.
  if (body.ends_with("\r\n")) {
    body.remove_suffix(2);
  } else if (body.ends_with("\n")) {
    body.remove_suffix(1);
  }
  auto seed = launcher::decodeBase64Strict(body);
  // The seed must decode to exactly kBytes bytes; a base64 text of any other length counts as
  // damaged, and the decoded bytes are zeroed before the message is returned.
  if (!seed || seed->size() != PrivateKey::kBytes) {
    if (seed) std::fill(seed->begin(), seed->end(), 0);
    return shown + " holds a damaged private key";
  }
  key = PrivateKey(
      std::span<const std::uint8_t, PrivateKey::kBytes>(seed->data(), PrivateKey::kBytes));
  std::fill(seed->begin(), seed->end(), 0);
  return std::nullopt;
}

}  // namespace varnel2::publish
