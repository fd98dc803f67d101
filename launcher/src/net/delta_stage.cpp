/*
 * Stages an install's unpacked tree from a verified file list. Sources are entries a cut run left
 * under a matching binding, copies from held version folders, and Range fetches from the payload
 * inflated in place. Stager::run keeps the order: gather held files, keep prior work, plan, check
 * the share, write the binding, copy, recheck the share with failed copies added, fetch, then
 * require the exact tree. Any Fallback on the way ends staging with a detail that
 * stageFromFileList returns so the caller fetches the whole payload; any other exception becomes
 * files:io.
 */
#include "net/delta_stage.h"

#include <algorithm>
#include <set>

#include "base/crash_point.h"
#include "base/unicode_case.h"
#include "base/update_paths.h"
#include "net/payload_resume.h"
#include "net/zip_reader.h"
#include "trust/sha256.h"

namespace varnel2::launcher {
namespace {

constexpr std::size_t kCopyChunk = 65536;

// Ends the staging: the caller fetches the whole payload.
struct Fallback {
  std::string detail;
};

// Little-endian: byte at+width-1 ends up highest, so bytes 01 02 with width 2 give 0x0201.
std::uint32_t le(const std::vector<std::uint8_t>& b, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | b[at + static_cast<std::size_t>(i)];
  return value;
}

// Backslash-joined; normalised relative paths already use backslashes.
std::string join(const std::string& root, const std::string& relative) {
  return root + "\\" + relative;
}

class Stager {
 public:
  // One deadline for the whole staging, shared by every request and retry.
  Stager(const DeltaStageRequest& request, DeltaStageIo& io, DeltaStageResult& result)
      : r_(request), io_(io), result_(result), deadline_(io.limits.total) {}

  void run() {
    std::vector<HeldFile> held;
    for (const std::string& dir : r_.heldVersionDirs) {
      // Folders are read in the order given, so the first folder's files lead each candidate list.
      std::vector<HeldFile> files = heldFilesOf(io_.fs, io_.files, dir);
      held.insert(held.end(), files.begin(), files.end());
    }
    const std::set<std::size_t> done = keptEntries();
    DeltaPlan plan = planDelta(r_.list, held);
    // Entries kept from a cut run are neither copied nor fetched again.
    std::erase_if(plan.copies, [&](const EntryCopy& c) { return done.contains(c.entry); });
    std::erase_if(plan.fetches, [&](std::size_t i) { return done.contains(i); });
    std::vector<std::size_t> fetches = plan.fetches;
    // Judged before any copying, on the entries no held file could stand for...
    requireWorthIt(fetches);
    makeDirectory(r_.unpackedRoot);
    // The binding is written before any copy or fetch, so whatever a later cut leaves is tied to
    // this list and payload. The next run still rehashes each file before keeping it.
    io_.fs.writeAtomic(r_.bindingPath, writeDeltaBinding(deltaBindingFor(r_.list, r_.manifest)));
    VARNEL2_CRASH_POINT("files-bound");
    for (const EntryCopy& copy : plan.copies) {
      // An entry whose candidates all fail joins the fetches.
      if (copyOne(copy))
        ++result_.copied;
      else
        fetches.push_back(copy.entry);
    }
    // ...and again once the copies that did not hash right are to be fetched too.
    requireWorthIt(fetches);
    for (const ByteRange& range : coalesceRanges(r_.list, fetches, r_.manifest.sizeBytes,
                                                 kDeltaCoalesceGap, kDeltaMaxRequests)) {
      const std::vector<std::uint8_t> bytes = fetchRange(range);
      // Each entry of a range is cut out of the same fetched bytes.
      for (const std::size_t i : range.entries) writeFetched(range, bytes, i);
    }
    // Every write passing is not enough: a missing or extra name still ends the staging.
    requireExactTree();
    result_.staged = true;
  }

 private:
  // The entries a cut run staged under a binding to this list that still hash right; any other
  // staged file goes, and without such a binding the whole tree does.
  std::set<std::size_t> keptEntries() {
    std::set<std::size_t> done;
    // Read with a cap of 4096 bytes. No text, or text that does not parse to this run's exact
    // binding, counts as unbound.
    const std::optional<Bytes> text = io_.fs.readCapped(r_.bindingPath, 4096);
    const bool bound = text && parseDeltaBinding(*text) == deltaBindingFor(r_.list, r_.manifest);
    if (!bound) {
      // Without a matching binding nothing staged counts, so the whole unpacked root is deleted.
      io_.fs.deleteEntity(r_.unpackedRoot, true);
      return done;
    }
    for (std::size_t i = 0; i < r_.list.entries.size(); ++i) {
      const FileListEntry& e = r_.list.entries[i];
      const std::string path = destination(e);
      // Only plain files at the listed destination are considered.
      if (io_.fs.kindOf(path) != FsEntryKind::file) continue;
      // A mismatching, oversize or unreadable file compares unequal and is deleted, to be written
      // afresh.
      if (hashOf(path, e.size) == e.sha256)
        done.insert(i);
      else
        io_.files.deleteFile(path);
    }
    result_.kept = done.size();
    return done;
  }

  // The digest of a file of at most `size` bytes; none for a longer or unreadable one.
  std::optional<std::string> hashOf(const std::string& path, std::int64_t size) {
    try {
      auto in = io_.files.openRead(path);
      Sha256 digest;
      std::vector<std::uint8_t> chunk(kCopyChunk);
      std::int64_t total = 0;
      while (std::size_t n = in->read(chunk.data(), chunk.size())) {
        total += static_cast<std::int64_t>(n);
        // Stops as soon as the file outgrows the listed size, so an oversized file is never hashed
        // whole.
        if (total > size) return std::nullopt;
        digest.update(std::span<const std::uint8_t>(chunk.data(), n));
      }
      // A short file also gives none.
      return total == size ? std::optional(digest.finishHex()) : std::nullopt;
    } catch (...) {
      return std::nullopt;
    }
  }

  void requireWorthIt(const std::vector<std::size_t>& fetches) {
    const auto ranges = coalesceRanges(r_.list, fetches, r_.manifest.sizeBytes);
    if (!worthFetchingApart(ranges, r_.manifest.sizeBytes)) {
      throw Fallback{
          "files:share=" + std::to_string(bytesOf(ranges) * 100 / r_.manifest.sizeBytes) + "%"};
    }
  }

  std::string destination(const FileListEntry& e) {
    const ZipNameCheck name = checkZipEntryName(e.path);
    if (!name.normalized) throw Fallback{"files:entry:name"};  // the list's check passed it
    return join(r_.unpackedRoot, *name.normalized);
  }

  void makeDirectory(const std::string& dir) {
    const ExtractResult made = _mkdirPerComponent(dir, r_.unpackedRoot, io_.win32, io_.files);
    if (!made.ok) throw Fallback{"files:" + made.detail.value_or("mkdir")};
  }

  // Where a file's bytes go: its folders made first, refusing links on the way.
  std::unique_ptr<ExtractFiles::Writer> create(const std::string& path) {
    // The parent is the text before the last backslash, which join always puts there.
    makeDirectory(path.substr(0, path.rfind('\\')));
    return io_.files.createFile(path);
  }

  // A copy, never a hard link: a link would share the bytes with the installed version, so the
  // pruning, repair or replacement of either folder would reach into the other, and NTFS keeps one
  // security descriptor and one set of open handles per file, not per name. The copy is hashed
  // as it is written and counts only when it matches the list.
  bool copyOne(const EntryCopy& copy) {
    const FileListEntry& e = r_.list.entries[copy.entry];
    const std::string to = destination(e);
    // Candidates are tried in plan order, same path first.
    for (const std::string& from : copy.from) {
      try {
        auto in = io_.files.openRead(from);
        auto out = create(to);
        Sha256 digest;
        std::vector<std::uint8_t> chunk(kCopyChunk);
        std::int64_t size = 0;
        while (std::size_t n = in->read(chunk.data(), chunk.size())) {
          size += static_cast<std::int64_t>(n);
          // Output past the listed size cannot match, so the candidate is dropped.
          if (size > e.size) break;
          digest.update(std::span<const std::uint8_t>(chunk.data(), n));
          out->write(chunk.data(), n);
        }
        // Only a match is flushed and kept. A mismatch is closed and deleted before the next
        // candidate.
        if (size == e.size && digest.finishHex() == e.sha256) {
          out->flushToDisk();
          out->close();
          return true;
        }
        out->close();
        io_.files.deleteFile(to);
      } catch (const Fallback&) {
        throw;
      } catch (...) {
        io_.files.deleteFile(to);  // an unreadable candidate: the next, or a fetch
      }
    }
    return false;
  }

  std::vector<std::uint8_t> fetchRange(const ByteRange& range) {
    const std::string header =
        "bytes=" + std::to_string(range.first) + "-" + std::to_string(range.last);
    for (int attempt = 0;; ++attempt) {
      std::optional<std::vector<std::uint8_t>> bytes = requestRange(range, header);
      if (bytes) return std::move(*bytes);
      // Gives up after kDownloadRetries retries or once the deadline has passed. Attempt n pauses
      // for kDownloadRetryPauses[n] before the next request.
      if (attempt >= kDownloadRetries || deadline_.expired()) throw Fallback{"files:range:cut"};
      if (io_.pause) io_.pause(kDownloadRetryPauses[static_cast<std::size_t>(attempt)]);
    }
  }

  // The range's bytes, or none after a cut that a retry may mend. Any answer but the exact 206
  // ends the staging.
  std::optional<std::vector<std::uint8_t>> requestRange(const ByteRange& range,
                                                        const std::string& header) {
    // Identity encoding keeps the body as the payload's own bytes at the requested offsets.
    HttpHeaders headers{{"Range", header}, {"Accept-Encoding", "identity"}};
    setHeader(headers, "User-Agent", updaterUserAgent());
    ++result_.requests;
    std::optional<HttpExchange> answer;
    try {
      // A transport error or no answer is a cut, and a retry may mend it.
      answer = io_.transport.get(r_.payloadUrl, headers, deadline_.remaining());
    } catch (const HttpTransportException&) {
      return std::nullopt;
    }
    if (!answer) return std::nullopt;
    // A 200 carrying the whole payload, or any other status, ends staging instead of retrying.
    if (answer->statusCode != 206) {
      answer->abort();
      throw Fallback{"files:range:status=" + std::to_string(answer->statusCode)};
    }
    const auto content = answer->contentRange ? parseContentRange(*answer->contentRange)
                                              : std::optional<ContentRange>();
    // The answer must name exactly the requested span and the manifest's total, or the bytes
    // cannot be placed.
    if (!content || content->first != range.first || content->last != range.last ||
        content->total != r_.manifest.sizeBytes) {
      answer->abort();
      throw Fallback{"files:range:contentRange"};
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(range.size()));
    for (;;) {
      // Each wait is bounded by the stall limit and by the time left.
      BodyRead read = answer->body->next(std::min(io_.limits.stall, deadline_.remaining()));
      if (read.kind == BodyRead::Kind::end) break;
      // Any other read kind is a cut and is retried.
      if (read.kind != BodyRead::Kind::data) return std::nullopt;
      result_.networkBytes += static_cast<std::int64_t>(read.bytes.size());
      // More bytes than asked ends staging. Too few is a cut, at the size check below.
      if (static_cast<std::int64_t>(bytes.size() + read.bytes.size()) > range.size()) {
        answer->abort();
        throw Fallback{"files:range:long"};
      }
      bytes.insert(bytes.end(), read.bytes.begin(), read.bytes.end());
      if (deadline_.expired()) return std::nullopt;
    }
    if (static_cast<std::int64_t>(bytes.size()) != range.size()) return std::nullopt;
    return bytes;
  }

  // The entry's local header read from the fetched bytes, its data inflated into its file and
  // checked against the list before the file counts.
  void writeFetched(const ByteRange& range, const std::vector<std::uint8_t>& bytes,
                    std::size_t index) {
    const FileListEntry& e = r_.list.entries[index];
    // Offset of the entry inside the fetched bytes: its archive offset minus the range's first
    // byte.
    const std::size_t at = static_cast<std::size_t>(e.offset - range.first);
    if (at + kZipLocalHeaderBytes > bytes.size() || le(bytes, at, 4) != 0x04034b50u)
      throw Fallback{"files:entry:header"};
    // Name and extra lengths sit at header offsets 26 and 28. Data follows both, so an extra field
    // within the allowance still lies in the range.
    const std::size_t nameLength = le(bytes, at + 26, 2);
    const std::size_t extraLength = le(bytes, at + 28, 2);
    const std::size_t data = at + kZipLocalHeaderBytes + nameLength + extraLength;
    // The header must agree with the list on method and name, and the compressed data must lie
    // inside what came.
    if (le(bytes, at + 8, 2) != static_cast<std::uint32_t>(e.method) ||
        nameLength != e.path.size() ||
        !std::equal(e.path.begin(), e.path.end(),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at) + 30) ||
        data + static_cast<std::size_t>(e.compressedSize) > bytes.size())
      throw Fallback{"files:entry:header"};
    const ByteSpan compressed(bytes.data() + data, static_cast<std::size_t>(e.compressedSize));

    const std::string to = destination(e);
    auto out = create(to);
    Sha256 digest;
    std::int64_t size = 0;
    // Hashes and writes each piece. Going past the listed size throws a Fallback, which the
    // catch-all below turns into close, delete and rethrow.
    const auto sink = [&](const std::uint8_t* piece, std::size_t n) {
      size += static_cast<std::int64_t>(n);
      if (size > e.size) throw Fallback{"files:entry:size"};
      digest.update(std::span<const std::uint8_t>(piece, n));
      out->write(piece, n);
    };
    try {
      // Method 0 stores the bytes as they are; any other method goes through raw inflate.
      if (e.method == 0)
        sink(compressed.data(), compressed.size());
      else
        inflateRaw(compressed, sink);
    } catch (const ZipDataError&) {
      out->close();
      io_.files.deleteFile(to);
      throw Fallback{"files:entry:inflate"};
    } catch (...) {
      out->close();
      io_.files.deleteFile(to);
      throw;
    }
    // Short output or a wrong digest discards the file.
    if (size != e.size || digest.finishHex() != e.sha256) {
      out->close();
      io_.files.deleteFile(to);
      throw Fallback{"files:entry:sha"};
    }
    out->flushToDisk();
    out->close();
    ++result_.fetched;
  }

  // The staged tree holds the listed files and the folders they need, nothing else.
  void requireExactTree() {
    // Keys fold case like the planner. Each path adds every folder prefix: plugins\x\a.dll adds
    // plugins and plugins\x.
    std::set<std::string> listed, folders;
    for (const FileListEntry& e : r_.list.entries) {
      std::string key = toLowerFull(*checkZipEntryName(e.path).normalized);
      for (std::size_t cut = key.find('\\'); cut != std::string::npos;
           cut = key.find('\\', cut + 1))
        folders.insert(key.substr(0, cut));
      listed.insert(std::move(key));
    }
    std::size_t files = 0;
    walk("", listed, folders, files);
    // walk throws on extras, so a count below the listed number means a listed file is missing.
    if (files != listed.size()) throw Fallback{"files:tree:missing"};
  }

  void walk(const std::string& relative, const std::set<std::string>& listed,
            const std::set<std::string>& folders, std::size_t& files) {
    const std::string dir = relative.empty() ? r_.unpackedRoot : join(r_.unpackedRoot, relative);
    std::unique_ptr<NameCursor> cursor = io_.fs.childNames(dir);
    while (std::optional<std::string> name = cursor->next()) {
      const std::string child = relative.empty() ? *name : relative + "\\" + *name;
      const std::string key = toLowerFull(child);
      const FsEntryKind kind = io_.fs.kindOf(join(r_.unpackedRoot, child));
      // A name counts only as the kind the list implies: a file at a listed path, a folder at a
      // needed one.
      if (kind == FsEntryKind::file && listed.contains(key)) {
        ++files;
      } else if (kind == FsEntryKind::directory && folders.contains(key)) {
        walk(child, listed, folders, files);
      } else {
        throw Fallback{"files:tree:extra"};
      }
    }
  }

  const DeltaStageRequest& r_;
  DeltaStageIo& io_;
  DeltaStageResult& result_;
  detail::Deadline deadline_;
};

// Walks root depth first, stopping below maxDepth levels and at maxFiles files.
void collect(UpdaterFs& fs, ExtractFiles& files, const std::string& root,
             const std::string& relative, std::size_t depth, std::size_t maxFiles,
             std::size_t maxDepth, std::vector<HeldFile>& out) {
  if (depth > maxDepth) return;
  std::vector<std::string> names;
  try {
    std::unique_ptr<NameCursor> cursor =
        fs.childNames(relative.empty() ? root : join(root, relative));
    while (std::optional<std::string> name = cursor->next()) names.push_back(std::move(*name));
  } catch (...) {
  }
  for (const std::string& name : names) {
    // Stops once maxFiles files are collected.
    if (out.size() >= maxFiles) return;
    const std::string child = relative.empty() ? name : relative + "\\" + name;
    const std::string path = join(root, child);
    // Kinds other than file and directory are skipped, as are files whose size cannot be read.
    switch (fs.kindOf(path)) {
      case FsEntryKind::file:
        try {
          // The size only picks candidates: the copy reads and hashes the bytes again.
          out.push_back({child, path, static_cast<std::int64_t>(files.openRead(path)->size())});
        } catch (...) {
        }
        break;
      case FsEntryKind::directory:
        collect(fs, files, root, child, depth + 1, maxFiles, maxDepth, out);
        break;
      default: break;
    }
  }
}

}  // namespace

std::vector<HeldFile> heldFilesOf(UpdaterFs& fs, ExtractFiles& files, const std::string& versionDir,
                                  std::size_t maxFiles, std::size_t maxDepth) {
  std::vector<HeldFile> held;
  // Relative paths are built with backslashes from the folder's names as listed.
  collect(fs, files, versionDir, "", 0, maxFiles, maxDepth, held);
  return held;
}

DeltaStageResult stageFromFileList(const DeltaStageRequest& request, DeltaStageIo& io) {
  DeltaStageResult result;
  try {
    Stager(request, io, result).run();
  } catch (const Fallback& fallback) {
    result.fallback = fallback.detail;
  } catch (...) {
    result.fallback = "files:io";
  }
  // Every result carries either staged or a fallback reason.
  if (!result.staged && !result.fallback) result.fallback = "files:io";
  return result;
}

}  // namespace varnel2::launcher
