// Reads one small entry back out of a payload archive, so that a manifest is only signed for an
// archive that carries the version it announces.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnel2::publish {

// The content of the entry named `name` (stored or deflated), or none when the archive is not a
// readable ZIP archive, has no such entry, or the entry is larger than maxBytes.
[[nodiscard]] std::optional<std::string> readZipEntry(std::string_view archive,
                                                      std::string_view name, std::size_t maxBytes);

}  // namespace varnel2::publish
