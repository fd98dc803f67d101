// The extraction's rules over an in-memory file system. The same archives meet real files under
// Wine in win32_update_extract_test.cpp; the in-memory files are needed here for what Wine cannot
// show (error 206) and for the full-size caps without writing gigabytes.
#include "net/update_extract.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/unicode_case.h"
#include "zip_test_archive.h"

namespace varnel2::launcher {
namespace {

using testzip::bytesOf;
using testzip::Entry;

// One path of the in-memory file system: a directory, or a file whose size is tracked apart from
// its bytes.
struct Node {
  bool directory = false;
  bool reparse = false;
  // Grows with every write even when keepContents is off, so the full-size caps can be checked
  // without holding gigabytes.
  std::uint64_t size = 0;
  std::vector<std::uint8_t> bytes;
  std::uint64_t onDisk = 0;  // how many of the bytes a power loss would leave
};

// Paths compare without case, as on Windows.
class MemoryFiles : public ExtractFiles {
 public:
  // Keyed by the fully lower-cased path, so paths differing only in case meet in one node.
  std::map<std::string, Node> nodes;
  // When false, writers count bytes but store none.
  bool keepContents = true;
  std::map<std::string, std::uint32_t> failMkdir, failCreate,
      failWrite;                         // by path, with the error code
  std::optional<std::int64_t> sizeSkew;  // the reader reports size + skew

  static std::string key(const std::string& p) { return toLowerFull(p); }
  void putFile(const std::string& path, std::vector<std::uint8_t> bytes) {
    Node n;
    n.size = bytes.size();
    n.bytes = std::move(bytes);
    nodes[key(path)] = std::move(n);
  }
  const Node* find(const std::string& path) const {
    auto it = nodes.find(key(path));
    return it == nodes.end() ? nullptr : &it->second;
  }

  // Reads through a reference to a node in the map; std::map keeps references to its elements
  // valid while others are inserted.
  class MemReader : public Reader {
   public:
    MemReader(const Node& n, std::int64_t skew) : n_(n), skew_(skew) {}
    // The reported size is off by the skew while read hands out only the real bytes: a skew of -1
    // leaves one byte past the reported size and +1 makes the reads stop one byte short, and
    // extractArchive refuses both as archive:changed.
    std::uint64_t size() override { return n_.bytes.size() + skew_; }
    std::size_t read(std::uint8_t* into, std::size_t n) override {
      // Never reads past the stored bytes; at the end k is 0, which marks the end of the file.
      std::size_t k = std::min(n, n_.bytes.size() - at_);
      std::copy_n(n_.bytes.data() + at_, k, into);
      at_ += k;
      return k;
    }

   private:
    const Node& n_;
    std::int64_t skew_;
    std::size_t at_ = 0;
  };
  class MemWriter : public Writer {
   public:
    MemWriter(MemoryFiles& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
    // A planted failure throws on the first write to that path, after createFile has already made
    // its empty node.
    void write(const std::uint8_t* d, std::size_t n) override {
      if (auto it = fs_.failWrite.find(key(path_)); it != fs_.failWrite.end())
        throw UpdaterFsError("write", it->second);
      Node& node = fs_.nodes[key(path_)];
      node.size += n;
      // The size always grows; the bytes grow only when they are kept.
      if (fs_.keepContents) node.bytes.insert(node.bytes.end(), d, d + n);
    }
    // Records the size at this moment as what a power loss would leave, which the on-disk case
    // compares with the final size.
    void flushToDisk() override {
      Node& node = fs_.nodes[key(path_)];
      node.onDisk = node.size;
    }
    void close() override {}

   private:
    MemoryFiles& fs_;
    std::string path_;
  };

  // A missing path or a directory cannot be opened and throws code 2, which extractPayload reports
  // as io:open.
  std::unique_ptr<Reader> openRead(const std::string& path) override {
    const Node* n = find(path);
    if (!n || n->directory) throw UpdaterFsError("open", 2);
    return std::make_unique<MemReader>(*n, sizeSkew.value_or(0));
  }
  // Planted failures come first; a node holding file data refuses with 183, and an existing
  // directory or a fresh node becomes a directory.
  void makeDirectory(const std::string& path) override {
    if (auto it = failMkdir.find(key(path)); it != failMkdir.end())
      throw UpdaterFsError("mkdir", it->second);
    auto& n = nodes[key(path)];
    if (!n.directory && (n.size || !n.bytes.empty()))
      throw UpdaterFsError("mkdir over a file", 183);
    n.directory = true;
  }
  // A planted failure throws before any node is made; an existing file is emptied by resetting its
  // node, and a directory refuses with 5.
  std::unique_ptr<Writer> createFile(const std::string& path) override {
    if (auto it = failCreate.find(key(path)); it != failCreate.end())
      throw UpdaterFsError("create", it->second);
    Node& n = nodes[key(path)];
    if (n.directory) throw UpdaterFsError("create over a directory", 5);
    n = Node{};
    return std::make_unique<MemWriter>(*this, path);
  }
  // Erases whatever node the path names, file or directory.
  void deleteFile(const std::string& path) noexcept override { nodes.erase(key(path)); }
};

// Answers attribute queries from the in-memory files; a Win32 facade double, not a Win32 test.
class MemoryWin32 : public Win32Facade {
 public:
  explicit MemoryWin32(MemoryFiles& fs) : fs_(fs) {}
  int messageBox(const std::string&, const std::string&) override { return 1; }
  std::uint32_t getFileAttributes(const std::string& path) override {
    std::string p = path.rfind("\\\\?\\", 0) == 0 ? path.substr(4) : path;
    if (p.size() == 3 && p[1] == ':') return 0x10;  // drive roots exist
    const Node* n = fs_.find(p);
    if (!n) return kInvalidFileAttributes;
    return (n->directory ? 0x10u : 0x20u) | (n->reparse ? kReparsePointAttribute : 0u);
  }

 private:
  MemoryFiles& fs_;
};

// A scratch file of this test's own: ctest runs the cases in parallel processes.
std::filesystem::path scratchFile(const std::string& what) {
  return std::filesystem::temp_directory_path() /
         ("varnel2_" +
          std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
          what);
}

// The archive and the root sit side by side in one version folder of staging.
const std::string kZip = "C:\\S\\updater\\staging\\1.0.80\\payload.zip";
const std::string kRoot = "C:\\S\\updater\\staging\\1.0.80\\unpacked";

struct Fixture {
  MemoryFiles fs;
  MemoryWin32 win32{fs};
  std::vector<std::uint8_t> archive;

  explicit Fixture(std::vector<std::uint8_t> zip) : archive(std::move(zip)) {
    // Only the top folder exists before a run; everything below it the extraction makes itself.
    fs.makeDirectory("C:\\S");
    fs.putFile(kZip, archive);
  }
  // The expected digest comes from sha256OfFile over a real scratch copy of the archive, apart
  // from the in-memory reader that extractArchive hashes.
  std::string sha() const {
    auto path = scratchFile("archive.zip");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(archive.data()),
               static_cast<std::streamsize>(archive.size()));
    auto digest = sha256OfFile(path.string());
    std::filesystem::remove(path);
    return digest.value_or("");
  }
  ExtractResult run(const ExtractLimits& limits = {}) {
    return extractPayload(kZip, kRoot, sha(), win32, fs, limits);
  }
  // Every path the extraction wrote lies below the root (the archive itself aside).
  void expectNothingOutsideRoot() const {
    for (const auto& [path, node] : fs.nodes) {
      // The archive and the top folder are the only nodes a fixture starts with.
      if (path == MemoryFiles::key(kZip) || path == "c:\\s") continue;
      // Inside means the root itself or a path starting with the root plus a backslash, so a
      // sibling such as unpacked2 does not pass.
      bool inside =
          path == MemoryFiles::key(kRoot) || path.rfind(MemoryFiles::key(kRoot) + "\\", 0) == 0;
      bool ancestor = MemoryFiles::key(kRoot).rfind(path + "\\", 0) == 0;
      EXPECT_TRUE(inside || (ancestor && node.directory)) << path;
    }
  }
};

// "<missing>" tells an absent node apart from an empty file.
std::string text(const Node* n) {
  return n ? std::string(n->bytes.begin(), n->bytes.end()) : "<missing>";
}

// Covers the ways an entry becomes a directory: mode 040755, mode 0 with a trailing slash, and the
// parent levels of nested files; backslashes in a name split into levels too, and method 0 stores
// data as it is.
TEST(ExtractPayloadOverMemoryFiles, ExtractsFilesAndDirectories) {
  Fixture f(testzip::build(
      {{.name = "app/", .unixMode = 040755},
       {.name = "app/varnel2.exe", .data = bytesOf("MZ program")},
       {.name = "app/data/empty/", .unixMode = 0},
       {.name = "version.json", .data = bytesOf("{}"), .method = 0},
       {.name = "deep\\win\\style.txt", .data = bytesOf("backslashes"), .unixMode = 0}}));
  auto r = f.run();
  ASSERT_TRUE(r.ok) << r.detail.value_or("");
  EXPECT_EQ(text(f.fs.find(kRoot + "\\app\\varnel2.exe")), "MZ program");
  EXPECT_EQ(text(f.fs.find(kRoot + "\\version.json")), "{}");
  EXPECT_EQ(text(f.fs.find(kRoot + "\\deep\\win\\style.txt")), "backslashes");
  ASSERT_TRUE(f.fs.find(kRoot + "\\app\\data\\empty"));
  EXPECT_TRUE(f.fs.find(kRoot + "\\app\\data\\empty")->directory);
  f.expectNothingOutsideRoot();
}

// The pointer is written through to the disk once the version is in place; the files it names
// must already be there, or a power loss leaves it naming a version of zero-filled files.
TEST(ExtractPayloadOverMemoryFiles, EveryExtractedFileIsOnTheDiskWhenExtractionEnds) {
  // The large entry is 3145728 bytes of the value 7, and empty.txt has no data; each of the four
  // files must be flushed.
  Fixture f(testzip::build({{.name = "varnel2.exe", .data = bytesOf("MZ program")},
                            {.name = "lib/big.dll", .data = std::vector<std::uint8_t>(3 << 20, 7)},
                            {.name = "version.json", .data = bytesOf("{}"), .method = 0},
                            {.name = "empty.txt"}}));
  ASSERT_TRUE(f.run().ok);
  int files = 0;
  for (const auto& [path, node] : f.fs.nodes) {
    if (node.directory || path == MemoryFiles::key(kZip)) continue;
    ++files;
    // onDisk equal to size means flushToDisk ran after the last write of that file.
    EXPECT_EQ(node.onDisk, node.size) << path;
  }
  // Directory nodes and the archive are skipped above, so this counts exactly the four file
  // entries.
  EXPECT_EQ(files, 4);
}

// One archive to refuse, with the code and detail it must produce.
struct Hostile {
  std::string name;
  std::vector<Entry> entries;
  UpdateCode code;
  std::string detail;
};

// Several cases put a harmless entry first: names are judged for the whole archive before anything
// is created, while entry and data checks let earlier entries be written first.
std::vector<Hostile> hostileArchives() {
  // A file entry holding the single byte x under the given name.
  auto file = [](std::string name) { return Entry{.name = std::move(name), .data = bytesOf("x")}; };
  return {
      {"zip slip",
       {file("ok.txt"), file("../evil.txt")},
       UpdateCode::zipRefused,
       "name:dotSegment"},
      {"deep zip slip", {file("a/b/../../../evil.txt")}, UpdateCode::zipRefused, "name:dotSegment"},
      {"absolute", {file("/etc/evil")}, UpdateCode::zipRefused, "name:emptySegment"},
      {"drive", {file("C:/evil.txt")}, UpdateCode::zipRefused, "name:driveRoot"},
      {"unc", {file("//server/share/evil")}, UpdateCode::zipRefused, "name:devicePrefix"},
      {"stream", {file("a.txt:hidden")}, UpdateCode::zipRefused, "name:colon"},
      {"device", {file("bin/CON.txt")}, UpdateCode::zipRefused, "name:reservedDevice"},
      {"short alias", {file("PROGRA~1/x")}, UpdateCode::zipRefused, "name:shortNameAlias"},
      {"case collision",
       {file("App.exe"), file("app.EXE")},
       UpdateCode::zipRefused,
       "name:duplicate"},
      {"dir and file",
       {{.name = "lib/", .unixMode = 040755}, file("LIB")},
       UpdateCode::zipRefused,
       "name:typeConflict"},
      {"file where a directory is needed",
       {file("lib"), file("lib/x.dll")},
       UpdateCode::zipRefused,
       "name:ancestorIsFile"},
      {"symlink",
       {file("ok.txt"), {.name = "link", .data = bytesOf("/etc/passwd"), .unixMode = 0120777}},
       UpdateCode::zipRefused,
       "entry:type"},
      {"fifo", {{.name = "pipe", .unixMode = 010644}}, UpdateCode::zipRefused, "entry:type"},
      {"encrypted",
       {{.name = "secret", .data = bytesOf("x"), .flags = 1}},
       UpdateCode::zipRefused,
       "entry:encrypted"},
      {"bzip2",
       {{.name = "b.txt", .data = bytesOf("BZh91AY"), .method = 12}},
       UpdateCode::zipRefused,
       "entry:method"},
      {"lzma",
       {{.name = "l.txt", .data = bytesOf("x"), .method = 14}},
       UpdateCode::zipRefused,
       "entry:method"},
      {"data descriptor",
       {{.name = "d.txt", .data = bytesOf("streamed"), .dataDescriptor = true}},
       UpdateCode::zipRefused,
       "entry:headerSizeMismatch"},
      {"local size lie",
       {{.name = "s.txt", .data = bytesOf("abc"), .method = 0, .localSize = 2}},
       UpdateCode::zipRefused,
       "entry:headerSizeMismatch"},
      {"local name lie",
       {{.name = "good.txt", .data = bytesOf("x"), .localName = "evil.txt"}},
       UpdateCode::zipRefused,
       "entry:headerNameMismatch"},
      {"local signature",
       {{.name = "a.txt", .data = bytesOf("x"), .badLocalSignature = true}},
       UpdateCode::zipRefused,
       "entry:headerNameMismatch"},
      {"zip64 local sizes",
       {{.name = "z.txt", .data = bytesOf("x"), .zip64 = true}},
       UpdateCode::zipRefused,
       "entry:localHeader"},
      {"crc lie",
       {file("ok.txt"), {.name = "c.txt", .data = bytesOf("content"), .crc = 0x12345678}},
       UpdateCode::zipRefused,
       "entry:crc"},
      {"size lie",
       {{.name = "c.txt", .data = bytesOf("content"), .centralSize = 6, .localSize = 6}},
       UpdateCode::zipRefused,
       "entry:sizeActual"},
  };
}

// Each archive gets a fresh file system, and even a refused run may have written only below the
// root.
TEST(ExtractPayloadOverMemoryFiles, RefusesHostileArchives) {
  for (const auto& h : hostileArchives()) {
    Fixture f(testzip::build(h.entries));
    auto r = f.run();
    EXPECT_FALSE(r.ok) << h.name;
    EXPECT_EQ(r.code, h.code) << h.name;
    EXPECT_EQ(r.detail, h.detail) << h.name;
    f.expectNothingOutsideRoot();
  }
}

// A refusal deletes only the file of the entry that failed; finished entries stay for the caller.
TEST(ExtractPayloadOverMemoryFiles, RefusedEntryLeavesEarlierEntriesAndDeletesItsOwnFile) {
  Fixture f(testzip::build({{.name = "first.txt", .data = bytesOf("kept")},
                            {.name = "bad.txt", .data = bytesOf("content"), .crc = 1}}));
  auto r = f.run();
  EXPECT_EQ(r.detail, "entry:crc");
  EXPECT_EQ(text(f.fs.find(kRoot + "\\first.txt")), "kept");
  EXPECT_FALSE(f.fs.find(kRoot + "\\bad.txt"));
}

TEST(ExtractPayloadOverMemoryFiles, CorruptDeflateData) {
  auto zip = testzip::build({{.name = "a.txt", .data = std::vector<std::uint8_t>(1000, 'a')}});
  // Offset 30 + 5 is the first data byte when there is no extra field: the 30-byte fixed local
  // header plus the five bytes of a.txt. The fixture hashes the altered archive, so the digest
  // matches and the damage is met by the decompressor.
  zip[30 + 5] = 0xFF;  // the first deflate block header: an invalid block type
  Fixture f(zip);
  auto r = f.run();
  EXPECT_EQ(r.detail, "entry:inflate");
  // The partial file the sink opened is deleted by abort.
  EXPECT_FALSE(f.fs.find(kRoot + "\\a.txt"));
}

TEST(ExtractPayloadOverMemoryFiles, ArchiveLevelRefusals) {
  auto good = testzip::build({{.name = "a.txt", .data = bytesOf("abc")}});
  {
    // Text with no zip structure cannot be read as a central directory.
    Fixture f(bytesOf("this is not a zip archive at all, just text"));
    EXPECT_EQ(f.run().detail, "archive:malformed");
  }
  {
    Fixture f(testzip::build({}));
    EXPECT_EQ(f.run().detail, "archive:empty");
  }
  {
    Fixture f(good);
    // A digest that does not match the archive's bytes.
    auto r = extractPayload(kZip, kRoot, std::string(64, '0'), f.win32, f.fs);
    EXPECT_EQ(r.code, UpdateCode::hashMismatch);
    EXPECT_EQ(r.detail, "sha");
    EXPECT_FALSE(f.fs.find(kRoot)) << "nothing is created before the digest matches";
  }
  {
    Fixture f(good);
    // The limit is inclusive: a size equal to archiveBytes passes, a limit one byte smaller
    // refuses.
    EXPECT_TRUE(f.run({.archiveBytes = good.size()}).ok) << "exactly at the limit";
    Fixture g(good);
    auto r = g.run({.archiveBytes = good.size() - 1});
    EXPECT_EQ(r.detail, "archive:tooBig");
  }
  // A reported size one byte long or one byte short must both read as a changed archive.
  for (std::int64_t skew : {-1, 1}) {
    Fixture f(good);
    f.fs.sizeSkew = skew;
    EXPECT_EQ(f.run().detail, "archive:changed") << skew;
  }
  {
    Fixture f(good);
    // Opening a path with no node throws code 2, which becomes io:open.
    EXPECT_EQ(extractPayload(kZip + ".missing", kRoot, f.sha(), f.win32, f.fs).detail, "io:open");
  }
  {
    // 20001 stored empty entries exceed the directory's entry cap; the refusal comes before any
    // entry is written.
    std::vector<Entry> many(20001);
    for (std::size_t i = 0; i < many.size(); ++i)
      many[i] = {.name = "f" + std::to_string(i), .method = 0};
    Fixture f(testzip::build(many));
    EXPECT_EQ(f.run().detail, "archive:tooManyEntries");
  }
  {
    // The count is refused before a single entry of the directory is decoded.
    Fixture f(testzip::declaredOnly(20001, 20001 * 46));
    EXPECT_EQ(f.run().detail, "archive:tooManyEntries");
  }
  {
    // The byte 0xFF never appears in valid UTF-8, so the name is refused before any entry is
    // checked.
    auto zip = testzip::build({{.name = "bad\xff.txt", .data = bytesOf("x")}});
    Fixture f(zip);
    EXPECT_EQ(f.run().detail, "archive:malformed") << "names must be UTF-8";
  }
}

TEST(ExtractPayloadOverMemoryFiles, ReparsePointsAreNeverEnteredOrCreatedThrough) {
  auto zip = testzip::build(
      {{.name = "ok/a.txt", .data = bytesOf("a")}, {.name = "lib/x.dll", .data = bytesOf("x")}});
  {
    // A junction planted in staging where an entry's directory goes.
    Fixture f(zip);
    // The root and its parent are made so that the planted link sits exactly where lib would go.
    f.fs.makeDirectory(kRoot.substr(0, kRoot.rfind('\\')));
    f.fs.makeDirectory(kRoot);
    f.fs.makeDirectory(kRoot + "\\lib");
    // The flag makes the Win32 double report the reparse attribute for that path.
    f.fs.nodes[MemoryFiles::key(kRoot + "\\lib")].reparse = true;
    auto r = f.run();
    // ok/a.txt comes first and is written; lib is refused before x.dll can be created.
    EXPECT_EQ(r.detail, "entry:reparse");
    EXPECT_FALSE(f.fs.find(kRoot + "\\lib\\x.dll"));
  }
  {
    // The staging directory itself is a link.
    Fixture f(zip);
    f.fs.makeDirectory("C:\\S\\updater");
    f.fs.makeDirectory("C:\\S\\updater\\staging");
    // A link above the root: the refusal comes before the root is made, so nothing below staging
    // appears.
    f.fs.nodes[MemoryFiles::key("C:\\S\\updater\\staging")].reparse = true;
    EXPECT_EQ(f.run().detail, "entry:reparse");
    EXPECT_FALSE(f.fs.find(kRoot));
  }
}

// Each case plants one error code on one path. Failures of makeDirectory and write come back from
// inside writeEntry, while those of createFile reach extractPayload's handler, which is why they
// read path:open and io:open.
TEST(ExtractPayloadOverMemoryFiles, ErrorCodesOfTheFileSystem) {
  auto zip = testzip::build({{.name = "dir/file.txt", .data = bytesOf("abc")}});
  struct Case {
    std::string name;
    std::function<void(MemoryFiles&)> plant;
    UpdateCode code;
    std::string detail;
  } cases[] = {
      {"mkdir 206", [](MemoryFiles& fs) { fs.failMkdir[MemoryFiles::key(kRoot + "\\dir")] = 206; },
       UpdateCode::pathTooLong, "path:mkdir"},
      {"mkdir denied", [](MemoryFiles& fs) { fs.failMkdir[MemoryFiles::key(kRoot + "\\dir")] = 5; },
       UpdateCode::ioFailed, "io:mkdir"},
      {"open 206",
       [](MemoryFiles& fs) { fs.failCreate[MemoryFiles::key(kRoot + "\\dir\\file.txt")] = 206; },
       UpdateCode::pathTooLong, "path:open"},
      {"open denied",
       [](MemoryFiles& fs) { fs.failCreate[MemoryFiles::key(kRoot + "\\dir\\file.txt")] = 5; },
       UpdateCode::ioFailed, "io:open"},
      {"write 206",
       [](MemoryFiles& fs) { fs.failWrite[MemoryFiles::key(kRoot + "\\dir\\file.txt")] = 206; },
       UpdateCode::pathTooLong, "path:" + std::to_string(kRoot.size() + 13)},
      {"disk full",
       [](MemoryFiles& fs) { fs.failWrite[MemoryFiles::key(kRoot + "\\dir\\file.txt")] = 112; },
       UpdateCode::ioFailed, "io:write"},
  };
  for (const auto& c : cases) {
    Fixture f(zip);
    c.plant(f.fs);
    auto r = f.run();
    EXPECT_EQ(r.code, c.code) << c.name;
    // For write 206 the detail is the destination's UTF-16 length: the 36 characters of kRoot plus
    // the 13 of \dir\file.txt give path:49.
    EXPECT_EQ(r.detail, c.detail) << c.name;
    // Whatever failed, no file with content is left: the open and mkdir failures make none and
    // write failures delete theirs.
    EXPECT_FALSE(f.fs.find(kRoot + "\\dir\\file.txt") && f.fs.find(kRoot + "\\dir\\file.txt")->size)
        << c.name;
  }
}

TEST(ExtractPayloadOverMemoryFiles, DecompressionCapsAtFullSize) {
  // The default per-entry cap, 256 MiB.
  constexpr std::uint64_t kEntryCap = 268435456;
  {
    // A file of exactly the cap passes, since only going past it is refused; one byte more is
    // refused. Only sizes are kept, not contents.
    Fixture f(testzip::build(
        {{.name = "exact.bin", .zeros = kEntryCap}, {.name = "over.bin", .zeros = kEntryCap + 1}}));
    f.fs.keepContents = false;
    auto r = f.run();
    EXPECT_EQ(r.detail, "entry:tooBig");
    ASSERT_TRUE(f.fs.find(kRoot + "\\exact.bin"));
    EXPECT_EQ(f.fs.find(kRoot + "\\exact.bin")->size, kEntryCap);
    EXPECT_FALSE(f.fs.find(kRoot + "\\over.bin")) << "the partial file is deleted";
  }
  {
    // Four entries of 256 MiB make exactly 1 GiB; one more byte crosses the total.
    std::vector<Entry> entries;
    for (int i = 0; i < 4; ++i)
      entries.push_back({.name = "part" + std::to_string(i), .zeros = kEntryCap});
    entries.push_back({.name = "dir/", .unixMode = 040755});
    // 4 × 268435456 = 1073741824 reaches totalBytes exactly and the directory adds nothing, so the
    // one byte of last makes 1073741825 and is refused as archive:tooBig rather than entry:tooBig.
    entries.push_back({.name = "last", .data = bytesOf("x")});
    Fixture f(testzip::build(entries));
    f.fs.keepContents = false;
    auto r = f.run();
    EXPECT_EQ(r.detail, "archive:tooBig");
    // part3 finished before the total was crossed and stays.
    EXPECT_TRUE(f.fs.find(kRoot + "\\part3"));
    EXPECT_FALSE(f.fs.find(kRoot + "\\last"));
  }
}

TEST(ExtractPayloadOverMemoryFiles, EntryTypes) {
  // The mode goes into the upper 16 bits of the external attributes, where _entryType reads it.
  auto type = [](std::uint32_t mode, std::string name) {
    ZipEntry e;
    e.externalAttributes = mode << 16;
    e.name = std::move(name);
    return _entryType(e);
  };
  EXPECT_EQ(type(040755, "d"), EntryType::directory);
  EXPECT_EQ(type(0100644, "f"), EntryType::file);
  EXPECT_EQ(type(0100644, "f/"), EntryType::directory);
  EXPECT_EQ(type(0, "f"), EntryType::file);
  EXPECT_EQ(type(0, "d/"), EntryType::directory);
  EXPECT_EQ(type(0120777, "l"), EntryType::other);
  // 0060644 and 0140644 carry the block-device and socket types, neither directory nor regular
  // file.
  EXPECT_EQ(type(0060644, "blk"), EntryType::other);
  EXPECT_EQ(type(0140644, "sock"), EntryType::other);
}

TEST(Sha256OfFile, DigestOrNone) {
  auto path = scratchFile("abc.txt");
  std::ofstream(path, std::ios::binary) << "abc";
  // Reading one byte at a time and in the default pieces must give the same digest.
  EXPECT_EQ(sha256OfFile(path.string(), 1),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256OfFile(path.string()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::filesystem::remove(path);
  // A file that is gone gives no digest.
  EXPECT_FALSE(sha256OfFile(path.string()));
}

}  // namespace
}  // namespace varnel2::launcher
