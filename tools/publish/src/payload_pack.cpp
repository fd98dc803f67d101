/*
 * Turns a version directory into a payload zip that the launcher accepts. packVersionDirectory
 * lists the whole tree and sorts it by name (listTree). It then runs the launcher's own entry-name
 * checks on each name and on the whole set (checkNames), and checks the required files and the
 * version named in version.json (checkLayout). Finally it adds the entries to a ZipWriter in
 * sorted order while enforcing the per-file, total and archive size caps. The helpers report
 * failure by throwing PackError. packVersionDirectory catches every std::exception and returns its
 * text, so callers get exactly one of payload and error.
 */
#include "payload_pack.h"

#include <algorithm>
#include <fstream>

#include "base/launcher_json.h"
#include "base/text_utf.h"
#include "base/update_paths.h"
#include "output_file.h"
#include "trust/sha256.h"
#include "zip_writer.h"

namespace varnel2::publish {
namespace {

struct SourceEntry {
  std::string name;  // relative, "/"-separated, UTF-8
  std::filesystem::path path;
  bool isDirectory = false;
  // Set only for regular files. It is the size seen when listing, and it is used both for the caps
  // and as readWhole's buffer length.
  std::uint64_t size = 0;
};

class PackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::vector<SourceEntry> listTree(const std::filesystem::path& dir) {
  std::vector<SourceEntry> entries;
  std::error_code ec;
  // directory_options::none does not follow directory links; links are refused explicitly below
  // anyway.
  std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::none,
                                                   ec);
  if (ec) throw PackError("cannot list " + displayPath(dir) + ": " + ec.message());
  // The non-throwing increment(ec) stores its error, which the check at the top of the next pass
  // turns into a PackError.
  for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) throw PackError("cannot list " + displayPath(dir) + ": " + ec.message());
    const std::filesystem::path& path = it->path();
    // generic_u8string uses "/" on every platform, so on Windows bin\data.pak becomes the entry
    // name "bin/data.pak".
    const std::u8string relative = path.lexically_relative(dir).generic_u8string();
    SourceEntry entry{std::string(relative.begin(), relative.end()), path};
    if (!launcher::isValidUtf8(entry.name))
      throw PackError(displayPath(path) + ": the name is not valid UTF-8");
    // symlink_status judges a link itself instead of its target, so a link is refused here rather
    // than packed as the file it points to.
    const auto status = it->symlink_status(ec);
    if (ec) throw PackError("cannot read " + displayPath(path) + ": " + ec.message());
    if (std::filesystem::is_symlink(status)) {
      throw PackError(displayPath(path) +
                      " is a symbolic link; the launcher refuses links in a payload");
    }
    if (std::filesystem::is_directory(status)) {
      entry.isDirectory = true;
    } else if (std::filesystem::is_regular_file(status)) {
      entry.size = it->file_size(ec);
      if (ec) throw PackError("cannot read " + displayPath(path) + ": " + ec.message());
    } else {
      throw PackError(displayPath(path) + " is neither a file nor a directory");
    }
    entries.push_back(std::move(entry));
  }
  // The sort makes the archive's entry order independent of directory iteration order. A directory
  // such as "bin" sorts before its entries "bin/...", so it is added first.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

void checkNames(const std::vector<SourceEntry>& entries) {
  std::vector<launcher::ZipEntryName> names;
  for (const SourceEntry& e : entries) {
    // Directories are checked with the trailing "/" that zip directory entries carry, for example
    // "bin" as "bin/".
    const std::string name = e.isDirectory ? e.name + "/" : e.name;
    const launcher::ZipNameCheck check = launcher::checkZipEntryName(name);
    if (check.reason)
      throw PackError("the launcher would refuse the entry " + name + " (" + *check.reason + ")");
    names.push_back({name, e.isDirectory});
  }
  // Each name has passed alone; the whole set is then judged by the launcher's own set rule, with
  // the directory marks.
  if (auto reason = launcher::checkZipEntryNames(names)) {
    throw PackError("the launcher would refuse this set of entries (" + *reason + ")");
  }
}

std::string readWhole(const SourceEntry& e) {
  std::ifstream in(e.path, std::ios::binary);
  // The buffer has the size recorded at listing. The read must fill it, and the next peek must hit
  // end of file, so a file that shrank or grew since then is refused instead of packed with a
  // stale size.
  std::string bytes(static_cast<std::size_t>(e.size), '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) ||
      in.peek() != std::char_traits<char>::eof()) {
    throw PackError("cannot read " + displayPath(e.path) + " (did it change while packing?)");
  }
  return bytes;
}

const SourceEntry* find(const std::vector<SourceEntry>& entries, std::string_view name) {
  // This is an exact match on the relative name, so "varnel2.exe" finds a file at the root but not
  // "bin/varnel2.exe".
  for (const SourceEntry& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// The launcher accepts an extracted version only with both programs and a version.json that
// names this version.
void checkLayout(const std::vector<SourceEntry>& entries, const launcher::AppVersion& version) {
  // Both programs must be regular files at the top of the directory; a directory with either name
  // is refused.
  for (std::string_view program : {"varnel2.exe", "varnel2-launcher.exe"}) {
    const SourceEntry* e = find(entries, program);
    if (e == nullptr || e->isDirectory)
      throw PackError("the version directory has no file " + std::string(program));
  }
  const SourceEntry* e = find(entries, "version.json");
  if (e == nullptr || e->isDirectory)
    throw PackError("the version directory has no file version.json");
  // The size from the listing is checked before reading, so an oversized version.json is never
  // loaded.
  if (e->size > kMaxVersionJsonBytes) throw PackError("version.json is larger than 4096 bytes");
  const auto named = versionNamedBy(readWhole(*e));
  if (!named) throw PackError("version.json is not a JSON object with a text member \"version\"");
  // The texts are compared as they are: version.json naming "1.2" does not match version 1.2.0,
  // whose text is "1.2.0".
  if (*named != version.toString()) {
    throw PackError("version.json names version " + *named + ", not " + version.toString());
  }
}

}  // namespace

std::optional<std::string> versionNamedBy(std::string_view versionJsonBytes) {
  // Oversized input is refused before decoding. Malformed UTF-8, JSON that does not parse, a
  // non-object root, or a "version" member that is not a JSON string (a number, for instance) all
  // give none.
  if (versionJsonBytes.size() > kMaxVersionJsonBytes) return std::nullopt;
  const auto text = launcher::decodeUtf8Strict(versionJsonBytes);
  const auto root = text ? launcher::json::parse(*text) : std::nullopt;
  if (!root || root->asObject() == nullptr) return std::nullopt;
  const launcher::json::Value* member = root->member("version");
  const std::string* named = member ? member->asString() : nullptr;
  if (named == nullptr) return std::nullopt;
  return *named;
}

PackResult packVersionDirectory(const std::filesystem::path& dir,
                                const launcher::AppVersion& version) {
  try {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec))
      return {std::nullopt, displayPath(dir) + " is not a directory"};
    const std::vector<SourceEntry> entries = listTree(dir);
    checkNames(entries);
    checkLayout(entries, version);

    ZipWriter zip;
    std::uint64_t unpacked = 0;
    for (const SourceEntry& e : entries) {
      if (e.isDirectory) {
        zip.addDirectory(e.name);
        continue;
      }
      // The per-file cap is checked before the file is read, so an oversized file is never loaded.
      if (e.size > kMaxEntryBytes)
        throw PackError(e.name + " is larger than the launcher's 256 MiB limit per file");
      // This is the running total of file sizes. For example, five files of 250 MiB each pass the
      // per-file cap, but the fifth brings the total to 1310720000 bytes, past the 1073741824
      // limit.
      unpacked += e.size;
      if (unpacked > kMaxUnpackedBytes)
        throw PackError("the files are larger than the launcher's 1 GiB limit in all");
      const std::string bytes = readWhole(e);
      zip.addFile(e.name,
                  std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      // The size is checked after each file so packing stops early, and checked again on the
      // finished archive, which is the one launchers download.
      if (zip.size() > kMaxArchiveBytes)
        throw PackError("the archive is larger than the launcher's 300 MiB limit");
    }
    PackedPayload payload;
    payload.entryCount = zip.entryCount();
    payload.archive = zip.finish();
    if (payload.archive.size() > kMaxArchiveBytes) {
      throw PackError("the archive is larger than the launcher's 300 MiB limit");
    }
    // The hash is taken over the exact bytes returned in `archive`, which the pack command writes
    // out.
    payload.sha256 = launcher::sha256Hex(payload.archive);
    return {std::move(payload), std::nullopt};
  } catch (const std::exception& e) {
    return {std::nullopt, e.what()};
  }
}

}  // namespace varnel2::publish
