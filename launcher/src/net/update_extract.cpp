/*
 * Turns a downloaded zip payload into a directory tree under a root, refusing the whole extraction
 * at the first archive, name, header, size, CRC or link problem it meets. extractPayload wraps
 * extractArchive and turns file-system exceptions that escape it into results. extractArchive
 * reads the whole archive into memory while it is hashed, compares the digest, reads the central
 * directory and checks all names together, creates the root, then checks each entry in order up to
 * the first refused one and queues the file entries' data for InflateAhead. writeEntry takes the
 * entries in that same order, making directories through _mkdirPerComponent and streaming each
 * file's pieces through a CappingWriteThroughSink, which counts both caps and a running CRC before
 * writing and deletes its file on any failure.
 */
#include "net/update_extract.h"

#include <filesystem>
#include <fstream>
#include <vector>

#include "base/crash_point.h"
#include "base/text_utf.h"
#include "base/unicode_case.h"
#include "base/update_paths.h"
#include "net/background_digest.h"
#include "net/inflate_ahead.h"
#include "trust/sha256.h"

namespace varnel2::launcher {

namespace {

// The file-type bits of a Unix mode and the two types accepted; for example mode 0100644 masks to
// 0x8000 (regular), while a symbolic link's 0120777 masks to 0xA000 and matches neither.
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

// The UTF-8 path goes through a u8string so that std::filesystem reads it as UTF-8 rather than in
// the narrow code page; a chunk of 0 is treated as 1.
std::optional<std::string> sha256OfFile(const std::string& path, std::size_t chunk) {
  std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())),
                   std::ios::binary);
  if (!in) return std::nullopt;
  Sha256 digest;
  std::vector<char> buffer(chunk ? chunk : 1);
  // The last, short read sets eofbit and failbit and so ends the loop, but gcount still reports
  // its bytes and they are hashed; an empty file hashes no bytes.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  // Reaching the end leaves failbit set, which is expected; only badbit marks a read that failed.
  if (in.bad()) return std::nullopt;
  return digest.finishHex();
}

// When the mode carries no type (0) or the regular-file type, a trailing slash in the name still
// makes a directory: 0100644 with "f/" is a directory, 0 with "f" a file. Links, devices, sockets
// and pipes come out as other.
EntryType _entryType(const ZipEntry& entry) {
  std::uint32_t type = (entry.externalAttributes >> 16) & kUnixTypeMask;
  if (type == kUnixDirectory) return EntryType::directory;
  if (type == kUnixRegular || type == 0)
    return !entry.name.empty() && entry.name.back() == '/' ? EntryType::directory : EntryType::file;
  return EntryType::other;
}

bool _isDirectoryEntry(const ZipEntry& entry) { return _entryType(entry) == EntryType::directory; }

// The target must begin with every segment of root, compared after full lower-casing as Windows
// compares names, and creation starts at the root itself, never above it. Each prefix is tested
// with hasReparsePointAncestor before makeDirectory and with pathIsReparsePoint after it; the
// first failure ends the walk and leaves the levels already made in place.
ExtractResult _mkdirPerComponent(const std::string& target, const std::string& root,
                                 Win32Facade& win32, ExtractFiles& files) {
  auto rootSegments = pathSegmentsOf(root);
  auto targetSegments = pathSegmentsOf(target);
  // A target with fewer segments than the root cannot lie under it.
  if (targetSegments.size() < rootSegments.size()) return zipRefused("entry:destEscape");
  for (std::size_t i = 0; i < rootSegments.size(); ++i)
    if (toLowerFull(rootSegments[i]) != toLowerFull(targetSegments[i]))
      return zipRefused("entry:destEscape");

  // With a root of 3 segments and a target of 5, the prefixes of 3, 4 and 5 segments are made in
  // turn, the root first; when target equals root only the root level is made.
  for (std::size_t n = std::max<std::size_t>(rootSegments.size(), 1); n <= targetSegments.size();
       ++n) {
    std::string prefix = prefixOf(targetSegments, n);
    if (hasReparsePointAncestor(prefix, win32)) return zipRefused("entry:reparse");
    try {
      files.makeDirectory(prefix);
    } catch (const UpdaterFsError& e) {
      // Error 206 from the file system becomes pathTooLong; every other code becomes ioFailed.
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

// priorTotal is what earlier entries of the archive have already written, so the total cap spans
// the whole archive, not just this file.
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

// Both caps are tested before the count or CRC changes, so a piece that would cross a cap is never
// written. The per-entry cap is tested first and wins when a piece crosses both. Example: with
// 268435000 bytes written and a cap of 268435456, a piece of 1000 makes 268436000 and throws
// CapExceeded{true}; a piece that lands exactly on a cap passes.
void CappingWriteThroughSink::account(std::size_t n, std::uint32_t crcOfBytes) {
  if (written_ + n > perEntryCap_) throw CapExceeded{true};
  if (priorTotal_ + written_ + n > totalCap_) throw CapExceeded{false};
  // crc32Combine appends the CRC of the n new bytes to the running CRC; crc_ starts at 0, the CRC
  // of no bytes.
  crc_ = crc32Combine(crc_, crcOfBytes, n);
  written_ += n;
}

// Works out this piece's own CRC from zero and hands it to the overload below.
void CappingWriteThroughSink::writeBytes(const std::uint8_t* data, std::size_t n) {
  writeBytes(data, n, crc32Update(0, data, n));
}

void CappingWriteThroughSink::writeBytes(const std::uint8_t* data, std::size_t n,
                                         std::uint32_t crcOfBytes) {
  if (n > kCrc32CombineMax)
    crcOfBytes = crc32Update(0, data, n);  // too long to combine; never from the pieces
  // Accounting comes before the write, so written_ can already count a piece whose write then
  // throws; writeEntry aborts the sink in that case.
  account(n, crcOfBytes);
  out_->write(data, n);
}

// The writer is closed before the file is deleted; a close that throws is swallowed so the delete
// still runs and nothing escapes this noexcept method.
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

// What one entry is, judged from the archive alone; the caller has checked the names of all
// entries.
struct CheckedEntry {
  std::optional<ExtractResult> refusal;  // the first check it fails
  EntryType type = EntryType::file;
  // The entry's name joined under root; set once the name check passes.
  std::string destination;
  ByteSpan data;  // a file entry's bytes in the archive, stored or deflated
};

// Runs the checks in a fixed order and returns at the first failure with refusal set, so the
// detail names the earliest failing check; type and data mean something only when there is no
// refusal.
CheckedEntry checkEntry(ByteSpan archive, const ZipEntry& entry, const std::string& root) {
  CheckedEntry c;
  // Records the refusal and returns a copy of c as it stands at that point.
  const auto refuse = [&](const char* detail) {
    c.refusal = zipRefused(detail);
    return c;
  };
  // Bit 0 of the general-purpose flags marks an encrypted entry.
  if (entry.flags & 1) return refuse("entry:encrypted");
  // Only method 0 (stored) and 8 (deflate) can be read.
  if (entry.method != 0 && entry.method != 8) return refuse("entry:method");
  c.type = _entryType(entry);
  if (c.type == EntryType::other) return refuse("entry:type");
  // The local header must carry the same name as the central directory, so both views of the
  // archive describe one file.
  if (entry.localName != entry.name) return refuse("entry:headerNameMismatch");
  auto local = readLocalHeaderSizes(archive, entry.localHeaderOffset);
  if (!local) return refuse("entry:localHeader");
  // Sizes deferred to a data descriptor, and ZIP64 local sizes, disagree here and are refused.
  if (local->compressedSize != entry.compressedSize ||
      local->uncompressedSize != entry.uncompressedSize)
    return refuse("entry:headerSizeMismatch");
  auto check = checkZipEntryName(entry.name);
  // checkZipEntryName yields no normalized name when the name cannot be placed under the root.
  if (!check.normalized) return refuse("entry:destEscape");
  c.destination = joinWindowsPath(root, *check.normalized);
  // A second test on the joined path itself, which also refuses a name that resolves to the root.
  if (!isStrictlyUnder(root, c.destination)) return refuse("entry:destEscape");
  // The data starts right after the local header, whose length is read from the local header
  // rather than taken from the central directory.
  c.data = archive.subspan(entry.localHeaderOffset + local->headerLength, local->compressedSize);
  return c;
}

// Creates one checked entry: a directory, or a file written from the next job of `contents`.
ExtractResult writeEntry(const CheckedEntry& c, const ZipEntry& entry, InflateAhead& contents,
                         const std::string& root, Win32Facade& win32, ExtractFiles& files,
                         const ExtractLimits& limits, std::uint64_t& total) {
  // A directory entry is built level by level through the same checked walk.
  if (c.type == EntryType::directory) return _mkdirPerComponent(c.destination, root, win32, files);
  // For a file, the directories above it (every segment but the last) are made first; a path of
  // one segment has none to make.
  auto segments = pathSegmentsOf(c.destination);
  if (segments.size() > 1) {
    auto made = _mkdirPerComponent(prefixOf(segments, segments.size() - 1), root, win32, files);
    if (!made.ok) return made;
  }

  // A failure to open the destination reaches the outer handler.
  detail::CappingWriteThroughSink sink(files.createFile(c.destination), c.destination, files,
                                       limits.entryBytes, limits.totalBytes, total);
  // A createFile failure above throws before this try and reaches extractPayload, which reports it
  // as path:open or io:open; from here on every failure deletes the partial file through abort.
  try {
    for (;;) {
      // Each call yields the next piece of the current file's job until end; jobs were queued in
      // the order of the file entries, so entries must be written in that same order.
      const InflateAhead::Piece piece = contents.next();
      if (piece.kind == InflateAhead::Piece::end) break;
      // Thrown so the catch-all below reports it as entry:inflate, like any other decompression
      // failure.
      if (piece.kind == InflateAhead::Piece::corrupt) throw ZipDataError("corrupt deflate data");
      // The decompressor's CRC of the piece is passed on so the sink need not hash it again.
      sink.writeBytes(piece.data, piece.size, piece.crc);
    }
    // close flushes to the disk, so a file counts as extracted only once its bytes are there.
    sink.close();
  } catch (const detail::CapExceeded& e) {
    sink.abort();
    return zipRefused(e.perEntry ? "entry:tooBig" : "archive:tooBig");
  } catch (const UpdaterFsError& e) {
    sink.abort();
    // The detail carries the destination's length in UTF-16 units; a root of 36 characters plus
    // \dir\file.txt gives path:49.
    if (e.code() == kErrorFilenameTooLong)
      return ExtractResult::refused(UpdateCode::pathTooLong,
                                    "path:" + std::to_string(utf16Length(c.destination)));
    return ExtractResult::refused(UpdateCode::ioFailed, "io:write");
  } catch (...) {
    sink.abort();
    return zipRefused("entry:inflate");
  }
  // CRC and size are compared only once the whole entry is written, since both cover all of its
  // bytes; a mismatch deletes the file.
  if (sink.crc() != entry.crc32) {
    sink.abort();
    return zipRefused("entry:crc");
  }
  if (sink.written() != entry.uncompressedSize) {
    sink.abort();
    return zipRefused("entry:sizeActual");
  }
  // Only a finished entry adds to the total the next sink starts from, so a refused entry counts
  // nothing.
  total += sink.written();
  return ExtractResult::success();
}

// Pieces the archive is read in; each is hashed while the next one is read.
constexpr std::size_t kReadPiece = 1u << 20;

ExtractResult extractArchive(const std::string& zipPath, const std::string& root,
                             const std::string& expectedSha256, Win32Facade& win32,
                             ExtractFiles& files, const ExtractLimits& limits) {
  std::unique_ptr<std::uint8_t[]> storage;
  std::size_t size = 0;
  std::string digest;
  {
    // The reader exists only inside this block and is destroyed before extraction begins.
    auto reader = files.openRead(zipPath);
    const std::uint64_t declared = reader->size();
    // The declared size is tested before anything is allocated; a size exactly at archiveBytes
    // passes.
    if (declared > limits.archiveBytes) return zipRefused("archive:tooBig");
    size = static_cast<std::size_t>(declared);
    // At least one byte is allocated so an empty file still has a buffer; the bytes start
    // uninitialised, and the check below refuses the archive unless the reads fill all size of
    // them.
    storage = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(size, 1));
    // Hashes storage up to the mark that filledTo sets while the loop keeps reading.
    BackgroundDigest hashing(storage.get());
    std::size_t got = 0;
    while (got < size) {
      std::size_t n = reader->read(storage.get() + got, std::min(size - got, kReadPiece));
      // A read of 0 ends the loop early; the check below then refuses the short archive.
      if (n == 0) break;
      got += n;
      hashing.filledTo(got);
    }
    std::uint8_t extra = 0;
    // Fewer bytes than size, or any byte past them, means the file changed between size() and the
    // reads; this keeps the hashed bytes exactly the ones extracted.
    if (got < size || reader->read(&extra, 1) != 0) return zipRefused("archive:changed");
    digest = hashing.finishHex();
  }
  const ByteSpan archive(storage.get(), size);

  // The digest is compared before anything is created on disk, so a mismatch leaves no root
  // behind.
  if (digest != expectedSha256) return ExtractResult::refused(UpdateCode::hashMismatch, "sha");

  // tooManyEntries is tested before error, so an oversized count is reported as such even if the
  // directory is also broken.
  ZipDirectory directory = readZipDirectory(archive, kMaxZipEntries);
  if (directory.tooManyEntries) return zipRefused("archive:tooManyEntries");
  if (directory.error) return zipRefused("archive:malformed");
  if (directory.entries.empty()) return zipRefused("archive:empty");
  std::vector<ZipEntryName> names;
  names.reserve(directory.entries.size());
  for (const auto& e : directory.entries) {
    // Names are taken as UTF-8; anything else cannot become a Windows path faithfully.
    if (!isValidUtf8(e.name)) return zipRefused("archive:malformed");
    names.push_back({e.name, _isDirectoryEntry(e)});
  }
  // checkZipEntryNames judges all names together and its reason becomes the refusal detail
  // unchanged; nothing has been created yet.
  if (auto reason = checkZipEntryNames(names)) return zipRefused(*reason);

  // Target and root are the same, so only the root level is made and checked here.
  auto made = _mkdirPerComponent(root, root, win32, files);
  if (!made.ok) return made;

  // Every entry up to the first refused one, and the contents of its files, decompressed ahead.
  std::vector<CheckedEntry> checked;
  std::vector<InflateAhead::Job> jobs;
  for (const auto& entry : directory.entries) {
    checked.push_back(checkEntry(archive, entry, root));
    if (checked.back().refusal) break;
    // Only file entries get jobs, in entry order, and method 8 marks data to inflate; writeEntry
    // relies on that order to take the right job.
    if (checked.back().type == EntryType::file)
      jobs.push_back({checked.back().data, entry.method == 8});
  }
  InflateAhead contents(std::move(jobs));
  std::uint64_t total = 0;
  // Entries before a refused one are written, then its refusal is returned; those entries stay on
  // disk for the caller.
  for (std::size_t i = 0; i < checked.size(); ++i) {
    if (checked[i].refusal) return *checked[i].refusal;
    auto r =
        writeEntry(checked[i], directory.entries[i], contents, root, win32, files, limits, total);
    if (!r.ok) return r;
    VARNEL2_CRASH_POINT("extract-partial");
  }
  return ExtractResult::success();
}

}  // namespace

// An UpdaterFsError from opening the archive or creating a file lands here: 206 becomes
// pathTooLong and any other code ioFailed, while any other exception becomes archive:malformed.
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
