#include "update_extract.h"

#include <filesystem>
#include <fstream>
#include <vector>

#include "crash_point.h"
#include "sha256.h"
#include "text_utf.h"
#include "unicode_case.h"
#include "update_paths.h"

namespace varnel2::launcher {

namespace {

constexpr std::uint32_t kUnixTypeMask = 0xF000;
constexpr std::uint32_t kUnixDirectory = 0x4000;
constexpr std::uint32_t kUnixRegular = 0x8000;

ExtractResult zipRefused(std::string detail) {
  return ExtractResult::refused(UpdateCode::zipRefused, std::move(detail));
}

std::string prefixOf(const std::vector<std::string>& segments, std::size_t count) {
  if (count == 1) return segments[0] + "\\";
  std::string out = segments[0];
  for (std::size_t i = 1; i < count; ++i) out += "\\" + segments[i];
  return out;
}

}  // namespace

std::optional<std::string> sha256OfFile(const std::string& path, std::size_t chunk) {
  std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())),
                   std::ios::binary);
  if (!in) return std::nullopt;
  Sha256 digest;
  std::vector<char> buffer(chunk ? chunk : 1);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) return std::nullopt;
  return digest.finishHex();
}

EntryType _entryType(const ZipEntry& entry) {
  std::uint32_t type = (entry.externalAttributes >> 16) & kUnixTypeMask;
  if (type == kUnixDirectory) return EntryType::directory;
  if (type == kUnixRegular || type == 0)
    return !entry.name.empty() && entry.name.back() == '/' ? EntryType::directory : EntryType::file;
  return EntryType::other;
}

bool _isDirectoryEntry(const ZipEntry& entry) { return _entryType(entry) == EntryType::directory; }

ExtractResult _mkdirPerComponent(const std::string& target, const std::string& root,
                                 Win32Facade& win32, ExtractFiles& files) {
  auto rootSegments = pathSegmentsOf(root);
  auto targetSegments = pathSegmentsOf(target);
  if (targetSegments.size() < rootSegments.size()) return zipRefused("entry:destEscape");
  for (std::size_t i = 0; i < rootSegments.size(); ++i)
    if (toLowerFull(rootSegments[i]) != toLowerFull(targetSegments[i]))
      return zipRefused("entry:destEscape");

  for (std::size_t n = std::max<std::size_t>(rootSegments.size(), 1); n <= targetSegments.size();
       ++n) {
    std::string prefix = prefixOf(targetSegments, n);
    if (hasReparsePointAncestor(prefix, win32)) return zipRefused("entry:reparse");
    try {
      files.makeDirectory(prefix);
    } catch (const UpdaterFsError& e) {
      if (e.code() == kErrorFilenameTooLong)
        return ExtractResult::refused(UpdateCode::pathTooLong, "path:mkdir");
      return ExtractResult::refused(UpdateCode::ioFailed, "io:mkdir");
    }
    // A link may have been put in place between the test above and the creation.
    if (pathIsReparsePoint(prefix, win32)) return zipRefused("entry:reparse");
  }
  return ExtractResult::success();
}

namespace detail {

CappingWriteThroughSink::CappingWriteThroughSink(std::unique_ptr<ExtractFiles::Writer> out,
                                                 std::string path, ExtractFiles& files,
                                                 std::uint64_t perEntryCap, std::uint64_t totalCap,
                                                 std::uint64_t priorTotal)
    : out_(std::move(out)),
      path_(std::move(path)),
      files_(files),
      perEntryCap_(perEntryCap),
      totalCap_(totalCap),
      priorTotal_(priorTotal) {}

void CappingWriteThroughSink::account(const std::uint8_t* data, std::size_t n) {
  if (written_ + n > perEntryCap_) throw CapExceeded{true};
  if (priorTotal_ + written_ + n > totalCap_) throw CapExceeded{false};
  crc_ = crc32Update(crc_, data, n);
  written_ += n;
}

void CappingWriteThroughSink::writeBytes(const std::uint8_t* data, std::size_t n) {
  account(data, n);
  out_->write(data, n);
}

void CappingWriteThroughSink::abort() noexcept {
  if (aborted_) return;
  aborted_ = true;
  try {
    out_->close();
  } catch (...) {
  }
  files_.deleteFile(path_);
}

}  // namespace detail

namespace {

// The checks and the write of one entry; the caller has checked the names of all entries.
ExtractResult extractEntry(ByteSpan archive, const ZipEntry& entry, const std::string& root,
                           Win32Facade& win32, ExtractFiles& files, const ExtractLimits& limits,
                           std::uint64_t& total) {
  if (entry.flags & 1) return zipRefused("entry:encrypted");
  if (entry.method != 0 && entry.method != 8) return zipRefused("entry:method");
  EntryType type = _entryType(entry);
  if (type == EntryType::other) return zipRefused("entry:type");
  if (entry.localName != entry.name) return zipRefused("entry:headerNameMismatch");
  auto local = readLocalHeaderSizes(archive, entry.localHeaderOffset);
  if (!local) return zipRefused("entry:localHeader");
  // Sizes deferred to a data descriptor, and ZIP64 local sizes, disagree here and are refused.
  if (local->compressedSize != entry.compressedSize ||
      local->uncompressedSize != entry.uncompressedSize)
    return zipRefused("entry:headerSizeMismatch");
  auto check = checkZipEntryName(entry.name);
  if (!check.normalized) return zipRefused("entry:destEscape");
  std::string destination = joinWindowsPath(root, *check.normalized);
  if (!isStrictlyUnder(root, destination)) return zipRefused("entry:destEscape");

  if (type == EntryType::directory) return _mkdirPerComponent(destination, root, win32, files);
  auto segments = pathSegmentsOf(destination);
  if (segments.size() > 1) {
    auto made = _mkdirPerComponent(prefixOf(segments, segments.size() - 1), root, win32, files);
    if (!made.ok) return made;
  }

  // A failure to open the destination reaches the outer handler.
  detail::CappingWriteThroughSink sink(files.createFile(destination), destination, files,
                                       limits.entryBytes, limits.totalBytes, total);
  ByteSpan data =
      archive.subspan(entry.localHeaderOffset + local->headerLength, local->compressedSize);
  try {
    if (entry.method == 8) {
      inflateRaw(data, [&](const std::uint8_t* p, std::size_t n) { sink.writeBytes(p, n); });
    } else {
      sink.writeBytes(data.data(), data.size());
    }
    sink.close();
  } catch (const detail::CapExceeded& e) {
    sink.abort();
    return zipRefused(e.perEntry ? "entry:tooBig" : "archive:tooBig");
  } catch (const UpdaterFsError& e) {
    sink.abort();
    if (e.code() == kErrorFilenameTooLong)
      return ExtractResult::refused(UpdateCode::pathTooLong,
                                    "path:" + std::to_string(utf16Length(destination)));
    return ExtractResult::refused(UpdateCode::ioFailed, "io:write");
  } catch (...) {
    sink.abort();
    return zipRefused("entry:inflate");
  }
  if (sink.crc() != entry.crc32) {
    sink.abort();
    return zipRefused("entry:crc");
  }
  if (sink.written() != entry.uncompressedSize) {
    sink.abort();
    return zipRefused("entry:sizeActual");
  }
  total += sink.written();
  return ExtractResult::success();
}

ExtractResult extractArchive(const std::string& zipPath, const std::string& root,
                             const std::string& expectedSha256, Win32Facade& win32,
                             ExtractFiles& files, const ExtractLimits& limits) {
  std::vector<std::uint8_t> buffer;
  {
    auto reader = files.openRead(zipPath);
    std::uint64_t size = reader->size();
    if (size > limits.archiveBytes) return zipRefused("archive:tooBig");
    buffer.resize(static_cast<std::size_t>(size));
    std::size_t got = 0;
    while (got < buffer.size()) {
      std::size_t n = reader->read(buffer.data() + got, buffer.size() - got);
      if (n == 0) break;
      got += n;
    }
    std::uint8_t extra = 0;
    if (got < buffer.size() || reader->read(&extra, 1) != 0) return zipRefused("archive:changed");
  }

  if (sha256Hex(std::span<const std::uint8_t>(buffer)) != expectedSha256)
    return ExtractResult::refused(UpdateCode::hashMismatch, "sha");

  ZipDirectory directory = readZipDirectory(buffer);
  if (directory.error) return zipRefused("archive:malformed");
  if (directory.entries.empty()) return zipRefused("archive:empty");
  if (directory.entries.size() > kMaxZipEntries) return zipRefused("archive:tooManyEntries");
  std::vector<ZipEntryName> names;
  names.reserve(directory.entries.size());
  for (const auto& e : directory.entries) {
    // Names are taken as UTF-8; anything else cannot become a Windows path faithfully.
    if (!isValidUtf8(e.name)) return zipRefused("archive:malformed");
    names.push_back({e.name, _isDirectoryEntry(e)});
  }
  if (auto reason = checkZipEntryNames(names)) return zipRefused(*reason);

  auto made = _mkdirPerComponent(root, root, win32, files);
  if (!made.ok) return made;
  std::uint64_t total = 0;
  for (const auto& entry : directory.entries) {
    auto r = extractEntry(buffer, entry, root, win32, files, limits, total);
    if (!r.ok) return r;
    VARNEL2_CRASH_POINT("extract-partial");
  }
  return ExtractResult::success();
}

}  // namespace

ExtractResult extractPayload(const std::string& zipPath, const std::string& unpackedRoot,
                             const std::string& expectedSha256, Win32Facade& win32,
                             ExtractFiles& files, const ExtractLimits& limits) {
  try {
    return extractArchive(zipPath, unpackedRoot, expectedSha256, win32, files, limits);
  } catch (const UpdaterFsError& e) {
    if (e.code() == kErrorFilenameTooLong)
      return ExtractResult::refused(UpdateCode::pathTooLong, "path:open");
    return ExtractResult::refused(UpdateCode::ioFailed, "io:open");
  } catch (...) {
    return zipRefused("archive:malformed");
  }
}

}  // namespace varnel2::launcher
