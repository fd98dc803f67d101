// Extraction onto real files under Wine: archives built here, extracted below C:\ of the project's
// prefix with the real Win32 facade, and links made from the Linux side (the reparse fixture).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "net/update_extract.h"
#include "win32_unique_handle.h"
#include "zip_test_archive.h"

namespace varnel2::launcher {
namespace {

namespace fs = std::filesystem;
using testzip::bytesOf;
using testzip::Entry;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, so a
// missing file fails the comparisons below instead of throwing.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A scratch folder C:\varnel2-extract-test\<case> holding the archive and the staging tree. It
// never holds links, so removing it cannot reach anything else.
class RealExtract : public ::testing::Test {
 protected:
  fs::path base = "C:\\varnel2-extract-test";
  // Set per test in SetUp, so each case gets its own folder below base and cases cannot see each
  // other's files.
  fs::path dir;
  RealWin32Facade win32;

  // Clears anything left from an earlier run of the same test before creating the folder, so stale
  // files cannot make a check pass or fail.
  void SetUp() override {
    dir = base / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  // Removes only this case's folder; base itself stays for the other cases.
  void TearDown() override { fs::remove_all(dir); }

  std::string zipPath() const { return (dir / "payload.zip").string(); }
  std::string root() const { return (dir / "unpacked").string(); }

  // Writes the archive, hashes it and hands that hash to extractPayload, so the hash check passes
  // and each case reaches the step it is meant to test.
  ExtractResult extract(const std::vector<std::uint8_t>& archive, const std::string& into,
                        const ExtractLimits& limits = {}) {
    // The temporary stream is destroyed, and so flushed and closed, at the end of this statement,
    // before sha256OfFile reads the file.
    std::ofstream(zipPath(), std::ios::binary)
        .write(reinterpret_cast<const char*>(archive.data()),
               static_cast<std::streamsize>(archive.size()));
    auto sha = sha256OfFile(zipPath());
    if (!sha) throw std::runtime_error("cannot hash the archive");
    return extractPayload(zipPath(), into, *sha, win32, realExtractFiles(), limits);
  }
  // Everything below the scratch folder except the archive lies in the staging tree.
  void expectOnlyStaging() const {
    // The prefix test with rfind(…, 0) accepts "unpacked" and every path under it; anything else
    // means extraction wrote outside the staging root.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      auto rel = fs::relative(e.path(), dir).string();
      EXPECT_TRUE(rel == "payload.zip" || rel.rfind("unpacked", 0) == 0) << rel;
    }
  }
};

TEST_F(RealExtract, WritesTheTree) {
  // 3 << 20 is 3 MiB, big enough to need many read and write rounds. The varying byte pattern
  // makes a chunk that is lost or written at the wrong offset show up as a mismatch.
  std::vector<std::uint8_t> big(3 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 % 251);
  auto r =
      extract(testzip::build({{.name = "app/", .unixMode = 040755},
                              {.name = "app/varnel2.exe", .data = bytesOf("MZ program")},
                              {.name = "app/data/big.bin", .data = big},
                              {.name = "Ärzte/notes.txt", .data = bytesOf("umlaut"), .method = 0}}),
              root());
  ASSERT_TRUE(r.ok) << r.detail.value_or("");
  EXPECT_EQ(readText(dir / "unpacked" / "app" / "varnel2.exe"), "MZ program");
  EXPECT_EQ(readText(dir / "unpacked" / "app" / "data" / "big.bin"),
            std::string(big.begin(), big.end()));
  EXPECT_EQ(readText(dir / "unpacked" / fs::path(u8"Ärzte") / "notes.txt"), "umlaut");
  expectOnlyStaging();
}

// Every extracted file is flushed to the disk before it is closed, and FlushFileBuffers needs a
// handle with write access: Wine refuses a read-only one as Windows does, so the extraction's own
// writer is what shows the handle is fit.
TEST_F(RealExtract, FilesAreFlushedThroughAWritableHandle) {
  const std::string path = (dir / "flushed.bin").string();
  // Drives the extraction's own file writer directly, in the same order extraction uses: write,
  // flush, then close.
  auto writer = realExtractFiles().createFile(path);
  const std::vector<std::uint8_t> bytes(100000, 0x5a);
  writer->write(bytes.data(), bytes.size());
  EXPECT_NO_THROW(writer->flushToDisk());
  writer->close();
  EXPECT_EQ(readText(path), std::string(bytes.begin(), bytes.end()));

  // A second handle opened with GENERIC_READ only, to show the flush call really depends on write
  // access.
  win32::KernelHandle readOnly(CreateFileW((dir / "flushed.bin").wstring().c_str(), GENERIC_READ,
                                           FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(readOnly.valid());
  EXPECT_FALSE(FlushFileBuffers(readOnly.get()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(RealExtract, RefusesHostileArchives) {
  // Each entry made by this helper is a one-byte regular file, so any refusal comes from its name
  // alone.
  auto file = [](std::string name) { return Entry{.name = std::move(name), .data = bytesOf("x")}; };
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string detail;
  } cases[] = {
      {"zip slip", {file("ok.txt"), file("../../evil.txt")}, "name:dotSegment"},
      {"device", {file("aux")}, "name:reservedDevice"},
      {"case collision", {file("a/App.exe"), file("A/app.exe")}, "name:duplicate"},
      {"file where a directory is needed", {file("lib"), file("lib/x.dll")}, "name:ancestorIsFile"},
      {"symlink",
       {{.name = "link", .data = bytesOf("../../evil"), .unixMode = 0120777}},
       "entry:type"},
      {"encrypted", {{.name = "s", .data = bytesOf("x"), .flags = 1}}, "entry:encrypted"},
      {"bzip2", {{.name = "b", .data = bytesOf("BZh9"), .method = 12}}, "entry:method"},
      {"data descriptor",
       {{.name = "d", .data = bytesOf("streamed"), .dataDescriptor = true}},
       "entry:headerSizeMismatch"},
      {"crc lie",
       {file("ok.txt"), {.name = "c", .data = bytesOf("content"), .crc = 7}},
       "entry:crc"},
      {"size lie",
       {{.name = "c", .data = bytesOf("content"), .centralSize = 6, .localSize = 6}},
       "entry:sizeActual"},
  };
  for (const auto& c : cases) {
    auto r = extract(testzip::build(c.entries), root());
    EXPECT_EQ(r.code, UpdateCode::zipRefused) << c.name;
    EXPECT_EQ(r.detail, c.detail) << c.name;
    expectOnlyStaging();
    // "c" is the entry name in the crc and size cases. A file whose content check failed must not
    // remain once the refusal is reported.
    EXPECT_FALSE(fs::exists(dir / "unpacked" / "c")) << c.name << ": a refused file is deleted";
    fs::remove_all(dir / "unpacked");
  }
}

TEST_F(RealExtract, DecompressionBombsStopAtTheCaps) {
  // The caps are shortened here; the full-size caps run over in-memory files.
  ExtractLimits limits{.entryBytes = 4 << 20, .totalBytes = 10 << 20};
  // "exact" is exactly at the entry cap and must pass; "bomb" is one byte over and must be stopped
  // with nothing left on disk.
  auto r = extract(testzip::build({{.name = "exact", .zeros = 4 << 20},
                                   {.name = "bomb", .zeros = (4 << 20) + 1}}),
                   root(), limits);
  EXPECT_EQ(r.detail, "entry:tooBig");
  EXPECT_EQ(fs::file_size(dir / "unpacked" / "exact"), 4u << 20);
  EXPECT_FALSE(fs::exists(dir / "unpacked" / "bomb"));
  fs::remove_all(dir / "unpacked");

  // Here no single entry is over the entry cap, but a and b make 8 MiB and c adds 2 MiB + 1. The
  // total of 10 MiB + 1 trips only the archive cap, and it does so while c is being written.
  r = extract(testzip::build({{.name = "a", .zeros = 4 << 20},
                              {.name = "b", .zeros = 4 << 20},
                              {.name = "c", .zeros = (2 << 20) + 1}}),
              root(), limits);
  EXPECT_EQ(r.detail, "archive:tooBig");
  EXPECT_TRUE(fs::exists(dir / "unpacked" / "b"));
  EXPECT_FALSE(fs::exists(dir / "unpacked" / "c"));
}

std::string reparseFixture() {
  // An unset variable gives an empty string, and the test below then skips.
  const char* d = std::getenv("VARNEL2_REPARSE_FIXTURE");
  return d ? d : "";
}

TEST_F(RealExtract, JunctionsInStagingAreRefused) {
  std::string fixture = reparseFixture();
  if (fixture.empty()) GTEST_SKIP() << "VARNEL2_REPARSE_FIXTURE is not set";
  // The fixture was prepared from the Linux side with a link "staging" pointing at "elsewhere"
  // inside the same updater folder.
  fs::path updater = fs::path(fixture) / "root" / "updater";  // holds staging -> elsewhere, a link
  // The count before extraction is kept so that any file written through the link shows up as a
  // difference afterwards.
  auto before =
      std::distance(fs::directory_iterator(updater / "elsewhere"), fs::directory_iterator());

  // An entry whose directory is the planted link.
  auto r = extract(testzip::build({{.name = "staging/evil.txt", .data = bytesOf("x")}}),
                   updater.string());
  EXPECT_EQ(r.code, UpdateCode::zipRefused);
  EXPECT_EQ(r.detail, "entry:reparse");
  // The staging root below the link.
  r = extract(testzip::build({{.name = "evil.txt", .data = bytesOf("x")}}),
              (updater / "staging" / "unpacked").string());
  EXPECT_EQ(r.detail, "entry:reparse");
  auto after =
      std::distance(fs::directory_iterator(updater / "elsewhere"), fs::directory_iterator());
  EXPECT_EQ(after, before) << "nothing was written through the link";
}

TEST_F(RealExtract, ArchiveFileProblems) {
  // The archive file does not exist, so opening it fails before anything else is checked.
  auto r = extractPayload((dir / "missing.zip").string(), root(), std::string(64, '0'), win32,
                          realExtractFiles());
  EXPECT_EQ(r.code, UpdateCode::ioFailed);
  EXPECT_EQ(r.detail, "io:open");
  auto good = testzip::build({{.name = "a", .data = bytesOf("abc")}});
  // The size cap is one byte below the archive's real size, so the archive is refused by its size
  // alone.
  r = extract(good, root(), {.archiveBytes = good.size() - 1});
  EXPECT_EQ(r.detail, "archive:tooBig");
  // An existing file where the staging root must be a directory.
  std::ofstream(dir / "unpacked") << "in the way";
  r = extract(good, root());
  EXPECT_EQ(r.code, UpdateCode::ioFailed);
  EXPECT_EQ(r.detail, "io:mkdir");
}

}  // namespace
}  // namespace varnel2::launcher
