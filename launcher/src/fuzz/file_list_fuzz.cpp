// Feeds arbitrary bytes, decoded as the transaction decodes a fetched channel document, to the
// file list's loader.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text_utf.h"
#include "fuzz_support.h"
#include "signed_document_test_keys.h"
#include "trust/file_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel2::launcher;
  using fuzz::require;
  const std::string text =
      decodeUtf8Replacing(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto root = json::parse(text);
  if (!root) return 0;
  const UpdateManifest manifest{
      *AppVersion::parse("1.0.80"), "https://localhost/varnel2/updates/1.0.80.zip",
      std::string(64, 'a'),         1 << 20,
      *AppVersion::parse("1.0.70"), 1765000000};
  const FileListLoad load =
      loadFileList(*root, manifest, builtInKeySet(std::string(test_support::kTestPublicKey)));
  require(load.list.has_value() == (load.kind == FileListLoad::Kind::list));
  require(load.detail.has_value() == (load.kind == FileListLoad::Kind::refused));
  if (load.detail) require(load.detail->starts_with("files:"));
  if (load.list) {
    require(!fileListDefect(*load.list, manifest.sizeBytes));
    // Checked paths hold no line feed or tab: the message has a line for each entry.
    const std::string message = fileListSigningMessage(*load.list, manifest, 0);
    std::size_t lines = 1;
    for (char c : message) lines += (c == '\n');
    require(lines == 6 + load.list->entries.size());
  }
  return 0;
}
