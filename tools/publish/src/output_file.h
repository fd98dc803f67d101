// Output files of the publisher. Each is written to a temporary sibling, flushed and renamed into
// place, so a failed or interrupted command never leaves a half-written file under the real name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnel2::publish {

enum class OutputAccess {
  shared,     // readable by everyone (manifests, archives)
  ownerOnly,  // readable and writable by the owner only (private keys)
};

enum class OutputReplace { allowed, refused };

// Writes bytes to path. Returns none on success, else a message for the user. With
// OutputReplace::refused an existing file is left alone and reported.
[[nodiscard]] std::optional<std::string> writeOutputFile(const std::filesystem::path& path,
                                                         std::string_view bytes,
                                                         OutputAccess access,
                                                         OutputReplace replace);

// Reads a whole file of at most maxBytes. Returns none on success, else a message for the user.
[[nodiscard]] std::optional<std::string> readInputFile(const std::filesystem::path& path,
                                                       std::size_t maxBytes, std::string& out);

// The path's text for messages (UTF-8).
std::string displayPath(const std::filesystem::path& path);

// A path from a UTF-8 command-line text.
std::filesystem::path pathFromUtf8(std::string_view text);

}  // namespace varnel2::publish
