/*
 * Table-driven unit tests fix how the update_paths guards behave. Each table lists inputs with the
 * expected result or reason text, and a loop checks every row, adding the row's input to any
 * failure message. Reparse-point cases use FakeWin32, a Win32Facade whose getFileAttributes
 * records each queried text and answers from a map. The tests can therefore check both the verdict
 * and the exact sequence of queries without touching real drives. URL cases run against one fixed
 * channel URL, and archive cases against checkZipEntryName and checkZipEntryNames.
 */
#include "base/update_paths.h"

#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

namespace varnel2::launcher {
namespace {

using Strings = std::vector<std::string>;

// ---- Path texts ----

TEST(PathText, NormalizeJoinAndSplit) {
  // The third case keeps its doubled backslash and its "..", because normalising resolves nothing;
  // containment must come from the segment and traversal checks.
  EXPECT_EQ(normalizeWindowsPath("C:/a/b///"), "C:\\a\\b");
  EXPECT_EQ(normalizeWindowsPath("///"), "");
  EXPECT_EQ(normalizeWindowsPath("C:\\A\\\\..\\b"), "C:\\A\\\\..\\b");
  // Only the left part is normalised, so in the second case "b/c" keeps its slash inside the
  // joined text.
  EXPECT_EQ(joinWindowsPath("C:\\a\\", "b"), "C:\\a\\b");
  EXPECT_EQ(joinWindowsPath("C:\\a", "b/c"), "C:\\a\\b/c");
  // Empty pieces are dropped, so a UNC prefix or a doubled separator leaves no trace, and "\/"
  // yields no segments at all.
  EXPECT_EQ(pathSegmentsOf("\\\\server\\share\\x/"), (Strings{"server", "share", "x"}));
  EXPECT_EQ(pathSegmentsOf("C:\\a\\\\b"), (Strings{"C:", "a", "b"}));
  EXPECT_EQ(pathSegmentsOf("\\/"), Strings{});
}

// A lone space or "." counts as traversal, while any other character in the segment, or an empty
// segment, makes it an ordinary name.
TEST(PathText, TraversalSegments) {
  for (const char* s : {"..", "...", ". .", " ", "."})
    EXPECT_TRUE(isTraversalSegment(s)) << '"' << s << '"';
  for (const char* s : {".git", "a.", "", "a b"})
    EXPECT_FALSE(isTraversalSegment(s)) << '"' << s << '"';
  // Both separator kinds split the path, so " . " between slashes is found; ".b" and "c." contain
  // letters and pass.
  EXPECT_TRUE(pathHasTraversalSegment("C:/a/ . /b"));
  EXPECT_FALSE(pathHasTraversalSegment("C:\\a\\.b\\c."));
}

// Segments are compared whole, so "Root2" is not under "Root". The path itself, with or without a
// trailing backslash, is not strictly under. A traversal segment in child, or in parent, gives
// false, but "Ro .." contains a letter and is an ordinary segment.
TEST(PathText, StrictContainmentIgnoresCaseOnly) {
  struct Case {
    const char* parent;
    const char* child;
    bool under;
  };
  const Case cases[] = {
      {"C:\\Root", "c:\\root\\x", true},
      {"C:\\Root", "C:/Root/x/y/", true},
      {"C:\\Root", "C:\\Root", false},
      {"C:\\Root", "C:\\Root\\", false},
      {"C:\\Root", "C:\\Root2\\x", false},
      {"C:\\Root", "C:\\Root\\..\\x", false},
      {"C:\\Ro ..\\x", "C:\\Ro ..\\x\\y", true},
      {"C:\\a\\..", "C:\\a\\..\\b", false},
      {"C:\\\xC3\x84RZTE", "c:\\\xC3\xA4rzte\\x", true},  // Ä and ä
      {"C:\\\xC3\x84RZTE", "c:\\arzte\\x", false},
      {"", "C:\\x", true},  // no parent segments: only callers with a checked root use this
  };
  for (const Case& c : cases)
    EXPECT_EQ(isStrictlyUnder(c.parent, c.child), c.under) << c.parent << " / " << c.child;
}

// ---- Reparse points ----

// Stands in for GetFileAttributesW: unit tests must not depend on the machine's drives.
class FakeWin32 : public Win32Facade {
 public:
  // Answers are keyed by the exact queried text. A missing key returns kInvalidFileAttributes, the
  // answer a missing file would give.
  std::map<std::string, std::uint32_t> attributes;
  // Every query is recorded in order, so tests can assert that a path was never queried, or which
  // ancestors were queried and in what order.
  Strings queries;

  // A fixed answer; no test in this file calls messageBox.
  int messageBox(const std::string&, const std::string&) override { return 1; }
  std::uint32_t getFileAttributes(const std::string& path) override {
    queries.push_back(path);
    auto it = attributes.find(path);
    return it == attributes.end() ? kInvalidFileAttributes : it->second;
  }
};

// kDirectory is the Win32 directory attribute. kLinkedDirectory adds the reparse-point bit 0x400,
// the only difference between the two and the one the reparse checks react to.
constexpr std::uint32_t kDirectory = 0x10;
constexpr std::uint32_t kLinkedDirectory = 0x410;

// Every form here is refused from its text alone: UNC, device prefix, relative, drive-relative
// "C:x", empty, traversal, a non-letter drive and a rooted path without a drive. Each path gets a
// fresh FakeWin32, so an empty query list refers to that path only.
TEST(ReparsePoints, UnjudgeablePathsAreUnsafeWithoutAnyQuery) {
  for (const char* path : {"\\\\server\\share\\x", "//?/C:/x", "relative\\x", "C:x\\y", "",
                           "C:\\a\\..\\b", "C:\\a\\ .\\b", "1:\\x", "\\x"}) {
    FakeWin32 win32;
    EXPECT_TRUE(pathIsReparsePoint(path, win32)) << path;
    EXPECT_TRUE(hasReparsePointAncestor(path, win32)) << path;
    EXPECT_TRUE(win32.queries.empty()) << path;
  }
}

// The trailing slash is dropped and the long-path prefix added before the single query. A missing
// path, which answers invalid attributes, is judged not a reparse point.
TEST(ReparsePoints, PathItselfIsQueriedInLongPathForm) {
  FakeWin32 win32;
  EXPECT_FALSE(pathIsReparsePoint("C:/Missing/x/", win32));
  EXPECT_EQ(win32.queries, Strings{"\\\\?\\C:\\Missing\\x"});

  win32.attributes["\\\\?\\C:\\Link"] = kLinkedDirectory;
  win32.attributes["\\\\?\\D:\\"] = kLinkedDirectory;
  win32.attributes["\\\\?\\C:\\Dir"] = kDirectory;
  // An explicitly stored invalid answer behaves like a missing key: the invalid marker is kept
  // apart from real attribute bits, so "Odd" is not linked.
  win32.attributes["\\\\?\\C:\\Odd"] = Win32Facade::kInvalidFileAttributes;
  EXPECT_TRUE(pathIsReparsePoint("C:\\Link", win32));
  EXPECT_TRUE(pathIsReparsePoint("D:\\", win32));
  EXPECT_TRUE(pathIsReparsePoint("D:", win32));  // a bare drive stands for its root
  EXPECT_FALSE(pathIsReparsePoint("C:\\Dir", win32));
  EXPECT_FALSE(pathIsReparsePoint("C:\\Odd", win32));
  EXPECT_FALSE(pathIsReparsePoint("C:\\Link\\below", win32));  // only the path itself
}

TEST(ReparsePoints, AncestorTestWalksFromTheDriveRootDown) {
  FakeWin32 win32;
  EXPECT_FALSE(hasReparsePointAncestor("C:\\Suite\\updater", win32));
  EXPECT_EQ(win32.queries,
            (Strings{"\\\\?\\C:\\", "\\\\?\\C:\\Suite", "\\\\?\\C:\\Suite\\updater"}));

  FakeWin32 junctionAbove;
  junctionAbove.attributes["\\\\?\\C:\\Suite"] = kLinkedDirectory;
  EXPECT_TRUE(hasReparsePointAncestor("C:\\Suite\\updater", junctionAbove));
  // The walk stops once C:\Suite is found linked, so only the root and C:\Suite are queried.
  EXPECT_EQ(junctionAbove.queries.size(), 2u) << "stops at the first reparse point";

  // A link below the path is no ancestor; it counts only for paths that include it.
  FakeWin32 junctionBelow;
  junctionBelow.attributes["\\\\?\\C:\\Suite\\updater\\staging"] = kLinkedDirectory;
  EXPECT_FALSE(hasReparsePointAncestor("C:\\Suite\\updater", junctionBelow));
  EXPECT_TRUE(hasReparsePointAncestor("C:\\Suite\\updater\\staging", junctionBelow));
}

// Exceptions from the facade pass through both functions unchanged; only isReparseTouched is
// declared noexcept.
TEST(ReparsePoints, FacadeFailuresPropagate) {
  struct Throwing : FakeWin32 {
    std::uint32_t getFileAttributes(const std::string&) override {
      throw std::runtime_error("no kernel32");
    }
  } win32;
  EXPECT_THROW(pathIsReparsePoint("C:\\x", win32), std::runtime_error);
  EXPECT_THROW(hasReparsePointAncestor("C:\\x", win32), std::runtime_error);
}

// ---- Install root ----

TEST(InstallRootGuard, RefusesSystemFoldersAliasesAndOddForms) {
  // Refused roots include drive roots, system folders in any case or separator form, and
  // short-name aliases even when wrapped in dots. Also refused are trailing dots or spaces, a
  // stream colon, traversal, UNC, doubled separators, relative or driveless paths and a two-letter
  // drive. Because isFile always answers true, each refusal comes from the text.
  const char* refused[] = {
      "",
      "C:\\",
      "C:",
      "C:\\Program Files",
      "C:/Program Files/",
      "c:\\users\\public",
      "C:\\WINDOWS\\System32",
      "C:\\ProgramData",
      "C:\\Program Files (x86)\\",
      "C:\\PROGRA~1\\Suite",
      "C:\\Apps\\data~12.old",
      "C:\\Apps\\.PROGRA~1.",
      "C:\\Suite.",
      "C:\\Suite ",
      "C:\\Suite\\data:x",
      "C:\\Suite\\..\\Apps",
      "C:\\Suite\\ ",
      "\\\\server\\share\\Suite",
      "//server/share/Suite",
      "C:\\a\\\\b",
      "Suite\\x",
      "\\Suite\\x",
      "CC:\\Suite",
      "///",
  };
  for (const char* root : refused) {
    EXPECT_FALSE(guardInstallRoot(root, [](const std::string&) { return true; })) << root;
  }
}

// "c:\x~1y" passes because an alias needs digits at the very end. E:\Ärzte passes as a folder
// below a drive root, although the drive root itself is refused.
TEST(InstallRootGuard, AcceptsOrdinaryRootsHoldingTheLauncher) {
  for (const char* root : {"D:\\Program Files\\Suite", "C:\\Apps\\Suite", "C:/Apps/Suite/",
                           "c:\\x~1y", "C:\\Users\\Ana\\Varnel2",
                           "E:\\"
                           "\xC3\x84rzte"}) {
    Strings asked;
    EXPECT_TRUE(guardInstallRoot(root, [&](const std::string& p) {
      asked.push_back(p);
      return true;
    })) << root;
    // isFile is asked exactly once, with the normalised root joined to the launcher name.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], joinWindowsPath(normalizeWindowsPath(root), "varnel2-launcher.exe"));
  }
  // An otherwise acceptable root is refused when the launcher is not a regular file.
  EXPECT_FALSE(guardInstallRoot("C:\\Apps\\Suite", [](const std::string&) { return false; }));
}

// ---- Deletion guard ----

TEST(DeletionGuard, AllowsOnlyStagingRetiringVersionsAndBookkeepingFiles) {
  struct Case {
    const char* target;
    std::optional<std::string_view> retiring;
    bool allowed;
  };
  // Staging entries are deletable but staging itself is not, and case and slashes are ignored. A
  // version directory and its contents are deletable only when the given version matches after
  // trimming, so " 1.2.3\t" matches. Versions that are blank, traversal or contain separators are
  // refused. Deletable bookkeeping files are state.json.tmp and current.json.tmp directly in
  // updater, and update.log.rot- with a non-empty suffix.
  const Case cases[] = {
      {"C:\\S\\updater\\staging\\1.2.3\\x", std::nullopt, true},
      {"c:/s/UPDATER/Staging/1.2.3/", std::nullopt, true},
      {"C:\\S\\updater\\staging", std::nullopt, false},
      {"C:\\S\\app\\1.2.3", std::nullopt, false},
      {"C:\\S\\app\\1.2.3", "1.2.3", true},
      {"C:\\S\\app\\1.2.3\\varnel2.exe", "1.2.3", true},
      {"C:\\S\\app\\1.2.3", " 1.2.3\t", true},
      {"C:\\S\\app\\1.2.3", "1.2.4", false},
      {"C:\\S\\app\\1.2.3x", "1.2.3", false},
      {"C:\\S\\app", "..", false},
      {"C:\\S\\app\\..", "..", false},
      {"C:\\S\\x", "..\\x", false},
      {"C:\\S\\app\\a\\b", "a\\b", false},
      {"C:\\S\\app\\a", "a/", false},
      {"C:\\S\\app", "   ", false},
      {"C:\\S\\app", ".", false},
      {"C:\\S\\updater\\update.log.rot-0-1f", std::nullopt, true},
      {"C:\\S\\updater\\UPDATE.LOG.ROT-0-1f", std::nullopt, true},
      {"C:\\S\\updater\\update.log.rot-", std::nullopt, false},
      {"C:\\S\\updater\\update.log", std::nullopt, false},
      {"C:\\S\\updater\\state.json", std::nullopt, false},
      {"C:\\S\\updater\\current.json", std::nullopt, false},
      {"C:\\S\\updater\\state.json.tmp", std::nullopt, true},
      {"C:\\S\\updater\\Current.JSON.tmp", std::nullopt, true},
      {"C:\\S\\updater\\.lock", std::nullopt, false},
      {"C:\\S\\updater\\install-id", std::nullopt, false},
      {"C:\\S\\updater\\sub\\state.json.tmp", std::nullopt, false},
      {"C:\\S\\updater", std::nullopt, false},
      {"C:\\S", std::nullopt, false},
      {"C:\\Other\\updater\\staging\\x", std::nullopt, false},
      {"C:\\S\\updater\\staging\\..\\..\\app", std::nullopt, false},
      {"\\\\?\\C:\\S\\updater\\staging\\x", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isDeletionAllowed("C:\\S", c.target, c.retiring), c.allowed)
        << c.target << " retiring " << (c.retiring ? std::string(*c.retiring) : "-");
  }
  // The root must be judgeable too: an empty root, "/" or a root with a traversal segment refuses
  // even a staging target.
  EXPECT_FALSE(isDeletionAllowed("", "C:\\S\\updater\\staging\\x"));
  EXPECT_FALSE(isDeletionAllowed("/", "C:\\S\\updater\\staging\\x"));
  EXPECT_FALSE(isDeletionAllowed("C:\\S\\..", "C:\\S\\..\\updater\\staging\\x"));
}

// File names match without regard to case, and a trailing separator on the root is ignored. A
// target in a subfolder, a UNC root or a traversal segment is refused.
TEST(SwapTargets, OnlyThePromotionFilesDirectlyInTheRoot) {
  struct Case {
    const char* root;
    const char* target;
    bool swap;
  };
  const Case cases[] = {
      {"C:\\S", "C:\\S\\VARNEL2-LAUNCHER.NEW.EXE", true},
      {"C:\\S\\", "c:/s/varnel2-launcher.exe", true},
      {"C:\\S", "C:\\S\\varnel2-launcher.prev.exe", true},
      {"C:\\S", "C:\\S\\sub\\varnel2-launcher.exe", false},
      {"C:\\S", "C:\\S\\other.exe", false},
      {"C:\\S", "C:\\S", false},
      {"C:\\S", "C:\\T\\varnel2-launcher.exe", false},
      {"\\\\h\\S", "\\\\h\\S\\varnel2-launcher.exe", false},
      {"C:\\S\\.", "C:\\S\\.\\varnel2-launcher.exe", false},
      {"", "varnel2-launcher.exe", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isRootLauncherSwapTarget(c.root, c.target), c.swap) << c.root << " / " << c.target;
}

// The name is cut at its first "." before trimming. " .x. .y" is cut to " ", which trims to "",
// and ".hidden" is cut to nothing.
TEST(NameHelpers, StrippedBaseNameAndShortNameAlias) {
  EXPECT_EQ(_strippedBaseName("data~12.old"), "data~12");
  EXPECT_EQ(_strippedBaseName(" .x. .y"), "");
  EXPECT_EQ(_strippedBaseName("con .txt"), "con");
  EXPECT_EQ(_strippedBaseName(" con "), "con");
  EXPECT_EQ(_strippedBaseName(".hidden"), "");
  // An alias needs "~" followed by at least one digit at the very end, and leading zeros are
  // allowed, as in "a~0123".
  for (const char* s : {"PROGRA~1", "~7", "a~0123"}) EXPECT_TRUE(_matchesShortNameAlias(s)) << s;
  for (const char* s : {"x~1y", "~", "a~", "a1", ""}) EXPECT_FALSE(_matchesShortNameAlias(s)) << s;
}

// ---- Update URLs ----

constexpr const char* kChannel = "https://updates.example.com/varnel2/updates/channel.json";

// Also checks the UrlGuardResult rule that reason is set exactly when ok is false, and maps
// acceptance to "" so the tables compare one string.
std::string reasonOf(const UrlGuardResult& r) {
  EXPECT_EQ(r.ok, !r.reason.has_value());
  return r.reason.value_or("");
}

TEST(UrlGuard, FirstFailingTestNamesTheReason) {
  struct Case {
    std::string url;
    const char* reason;  // "" = accepted
  };
  const std::string base = "https://updates.example.com/varnel2/updates/";
  // Pads base with 'a' to exactly 512 characters, the longest accepted URL; one more character
  // gives tooLong.
  const std::string exactly512 = base + std::string(512 - base.size(), 'a');
  // Rows pass when they differ only in scheme or host case, a trailing host dot, an explicit or
  // empty port, empty user information or escapes of ordinary characters. The 510 'a' row plus a
  // four-byte UTF-8 character counts two UTF-16 units: 512 units, accepted. With 511 it is 513
  // units, too long. The evil.example.com row shows the path is judged before host and port.
  const Case cases[] = {
      {kChannel, ""},
      {base + "revocation.json", ""},
      {base + "1.0.80/varnel2-1.0.80.zip", ""},
      {exactly512, ""},
      {exactly512 + "a", "tooLong"},
      {base + std::string(510 - base.size(), 'a') + "\xF0\x9F\x98\x80",
       ""},  // 512 units in 514 bytes
      {base + std::string(511 - base.size(), 'a') + "\xF0\x9F\x98\x80", "tooLong"},
      {"HTTPS://updates.example.com/varnel2/updates/x.zip", ""},
      {"https://UPDATES.Example.COM./varnel2/updates/x.zip", ""},
      {"https://updates.example.com:443/varnel2/updates/x.zip", ""},
      {"https://updates.example.com:/varnel2/updates/x.zip", ""},
      {"https://@updates.example.com/varnel2/updates/x.zip", ""},
      {"https://updates.example.com/varnel2/updates/%41%c3%a9.zip", ""},
      {"not a url", "unparseable"},
      {"https://updates.example.com/varnel2/updates/a%zz", "unparseable"},
      {"https://updates.example.com/varnel2/updates/a b", "unparseable"},
      {"http://updates.example.com/varnel2/updates/x.zip", "scheme"},
      {"ftp://updates.example.com/varnel2/updates/x.zip", "scheme"},
      {"https://me@updates.example.com/varnel2/updates/x.zip", "userinfo"},
      {base + "x.zip?", "query"},
      {base + "x.zip?v=1", "query"},
      {base + "x.zip#", "fragment"},
      {base + "%2fetc", "encodedSeparator"},
      {base + "%2F", "encodedSeparator"},
      {base + "a%5Cb", "encodedSeparator"},
      {base + "a%5cb", "encodedSeparator"},
      {base + "%2e%2E", "encodedDot"},
      {base + "x%2Ezip", "encodedDot"},
      {base + "a\\b", "backslash"},
      {base + "./x.zip", "dotSegment"},
      {base + "../updates/x.zip", "dotSegment"},
      {"https://updates.example.com/varnel2//updates/x.zip", "emptySegment"},
      {base, "emptySegment"},
      {"https://updates.example.com", "emptyPath"},
      {"https://evil.example.com:8443/varnel2/../x", "dotSegment"},  // path before port and host
      {"https://updates.example.com:8443/varnel2/updates/x.zip", "port"},
      {"https://updates.example.com:0443/varnel2/updates/x.zip", ""},
      {"https://cdn.updates.example.com/varnel2/updates/x.zip", "host"},
      {"https://updates.example.com.evil.net/varnel2/updates/x.zip", "host"},
      {"https://.../varnel2/updates/x.zip", "host"},
      {"https:///varnel2/updates/x.zip", "host"},
      {"https://upd\xC3\xA4tes.example.com/varnel2/updates/x.zip", "host"},
      {base + "%ff.zip", "undecodablePath"},
      {base + "a%00b", "controlChar"},
      {base + "a%0Ab", "controlChar"},
      {base + "%7f", "controlChar"},
      {"https://updates.example.com/varnel2/updates", "prefix"},
      {"https://updates.example.com/varnel2/other/x.zip", "prefix"},
      {"https://updates.example.com/Varnel2/updates/x.zip", "prefix"},
      {"https://updates.example.com/x.zip", "prefix"},
  };
  for (const Case& c : cases) {
    const std::string& url = c.url;
    EXPECT_EQ(reasonOf(checkUpdateUrl(url, kChannel)), c.reason) << url;
  }
}

// The channel URL must parse and leave a directory prefix: a channel at the host root gives
// manifestPrefix. A non-default port is accepted only when the channel URL uses that same port.
TEST(UrlGuard, ChannelUrlItselfMustBeUsable) {
  EXPECT_EQ(reasonOf(checkUpdateUrl("https://h/x/y", "https://h/channel.json")), "manifestPrefix");
  EXPECT_EQ(reasonOf(checkUpdateUrl("https://h/x/y", "not a url")), "unparseable");
  EXPECT_EQ(reasonOf(checkUpdateUrl("https://h:8443/a/b", "https://h:8443/a/channel.json")), "");
  EXPECT_EQ(reasonOf(checkUpdateUrl("https://h/a/b", "https://h:8443/a/channel.json")), "port");
}

TEST(UrlGuard, BuildChannelUrlAcceptsItsOwnDocuments) {
  const std::string channel = buildChannelUrl();
  EXPECT_TRUE(checkUpdateUrl(channel).ok) << channel;
  // Swaps the manifest path at the end of the channel URL for the revocation path, so both
  // documents of this build must pass.
  const std::string revocation = channel.substr(0, channel.size() - kChannelManifestPath.size()) +
                                 std::string(kRevocationListPath);
  EXPECT_TRUE(checkUpdateUrl(revocation).ok) << revocation;
}

TEST(UrlGuard, RawPathAndHostHelpers) {
  EXPECT_EQ(_checkRawPath("no separator"), "unparseable");
  EXPECT_EQ(_checkRawPath("https://host"), "emptyPath");
  // Only the path part is examined: "/../" after "?" or "#" is left for the query and fragment
  // checks.
  EXPECT_EQ(_checkRawPath("https://host/a/b?x=/../#/"), std::nullopt);
  EXPECT_EQ(_checkRawPath("https://host/a/b/"), "emptySegment");
  EXPECT_EQ(_checkRawPath("https://host/a\\b"), "backslash");
  // All trailing dots go, so a host made only of dots becomes empty and has no canonical form.
  EXPECT_EQ(_canonicalHost("Example.COM.."), "example.com");
  EXPECT_EQ(_canonicalHost(".."), std::nullopt);
  EXPECT_EQ(_canonicalHost(""), std::nullopt);
  EXPECT_EQ(_canonicalHost("b\xC3\xBC"
                           "cher.example"),
            std::nullopt);
  // Separators inside a decoded segment can only come from escapes, which the raw check catches
  // first; the segment check still names them on its own.
  EXPECT_EQ(_checkDecodedSegment("a\\b"), "backslash");
  EXPECT_EQ(_checkDecodedSegment("a/b"), "encodedSeparator");
  EXPECT_EQ(_checkDecodedSegment(".."), "dotSegment");
  EXPECT_EQ(_checkDecodedSegment(""), "emptySegment");
  EXPECT_EQ(_checkDecodedSegment("\x7f"), "controlChar");
  EXPECT_EQ(_checkDecodedSegment("x.zip"), std::nullopt);
}

// ---- Archive entry names ----

TEST(ZipEntryNameGuard, NormalizesOrNamesTheDefect) {
  struct Case {
    std::string name;
    const char* result;  // the normalized name, or the reason when it starts with "name:"
  };
  // An empty expected result means the name passes unchanged, as the 4096-unit row does.
  // Reserved-device checks match the stripped base exactly: "com0" and "console" pass, but " nul
  // .txt" does not. "C:/x" and "a/c:" are drive roots; any other colon is a colon defect.
  const Case cases[] = {
      {"a/b/c.txt", "a\\b\\c.txt"},
      {"a\\b\\c.txt", "a\\b\\c.txt"},
      {"dir/", "dir"},
      {"App/Lib/", "App\\Lib"},
      {".git/config", ".git\\config"},
      {"com0", "com0"},
      {"console", "console"},
      {"a~b", "a~b"},
      {"\xC3\x84rzte/bericht.txt", "\xC3\x84rzte\\bericht.txt"},
      {"", "name:empty"},
      {"/", "name:empty"},
      {"\\", "name:empty"},
      {"/x", "name:emptySegment"},
      {"a//b", "name:emptySegment"},
      {"a//", "name:emptySegment"},
      {"//server/share", "name:devicePrefix"},
      {"\\\\?\\C:\\x", "name:devicePrefix"},
      {std::string(4096, 'a'), ""},
      {std::string(4097, 'a'), "name:tooLong"},
      {"./x", "name:dotSegment"},
      {"a/../../x", "name:dotSegment"},
      {"C:/x", "name:driveRoot"},
      {"a/c:", "name:driveRoot"},
      {"file.txt:stream", "name:colon"},
      {"C:x", "name:colon"},
      {"a/b.", "name:trailingDotOrSpace"},
      {"a /b", "name:trailingDotOrSpace"},
      {"a\x01"
       "b",
       "name:controlChar"},
      {"a\x7f", "name:controlChar"},
      {"x/CON", "name:reservedDevice"},
      {"con.txt", "name:reservedDevice"},
      {"Aux.tar.gz", "name:reservedDevice"},
      {"com1", "name:reservedDevice"},
      {"LPT\xC2\xB9.log", "name:reservedDevice"},
      {"com\xC2\xB3", "name:reservedDevice"},
      {" nul .txt", "name:reservedDevice"},
      {"PROGRA~1", "name:shortNameAlias"},
      {"DATA~12.bin", "name:shortNameAlias"},
      {"a\xFF", "name:encoding"},
  };
  for (const Case& c : cases) {
    const std::string& name = c.name;
    std::string expected = c.result;
    if (expected.empty()) expected = name;
    const ZipNameCheck check = checkZipEntryName(name);
    // Exactly one of normalized and reason must be set.
    EXPECT_NE(check.normalized.has_value(), check.reason.has_value()) << name;
    EXPECT_EQ(check.reason ? *check.reason : *check.normalized, expected) << name;
  }
}

TEST(ZipEntryNamesGuard, CollisionsAndAncestryIgnoreCase) {
  struct Case {
    std::vector<ZipEntryName> entries;
    const char* reason;  // "" = accepted
  };
  // File and directory entries may come in any order, and "a/b2" is not below "a/b". Duplicates
  // are found across case, separator form and Unicode case. A file and a directory of the same
  // name conflict, and a file cannot be the ancestor of another entry even when it is listed
  // later. A bad name's own reason wins over a later duplicate.
  const Case cases[] = {
      {{{"App.exe", false}, {"lib/", true}, {"lib/x.dll", false}, {"LIB/y.dll", false}}, ""},
      {{{"lib/x.dll", false}, {"lib/", true}}, ""},
      {{{"a/b/c", false}, {"a/b2", false}, {"a/b", true}}, ""},
      {{{"App.exe", false}, {"app.EXE", false}}, "name:duplicate"},
      {{{"a/", true}, {"A\\", true}}, "name:duplicate"},
      {{{"a/b.txt", false}, {"a\\b.txt", false}}, "name:duplicate"},
      {{{"\xC3\x84.txt", false}, {"\xC3\xA4.TXT", false}}, "name:duplicate"},
      {{{"\xE2\x84\xAA", false}, {"k", false}}, "name:duplicate"},  // Kelvin sign and k
      {{{"lib/", true}, {"LIB", false}}, "name:typeConflict"},
      {{{"lib", false}, {"lib/x.dll", false}}, "name:ancestorIsFile"},
      {{{"a/b/c/d.txt", false}, {"A/B", false}}, "name:ancestorIsFile"},
      {{{"ok", false}, {"bad/..", false}, {"ok", false}}, "name:dotSegment"},
      {{}, "archive:empty"},
  };
  for (const Case& c : cases) {
    const std::vector<ZipEntryName>& entries = c.entries;
    EXPECT_EQ(checkZipEntryNames(entries).value_or(""), c.reason)
        << (entries.empty() ? "" : entries[0].name);
  }
}

TEST(ZipEntryNamesGuard, EntryCountLimit) {
  std::vector<ZipEntryName> entries;
  // Exactly kMaxZipEntries names pass; the 20001st entry gives tooManyEntries.
  for (int i = 0; i < 20000; ++i) entries.push_back({std::to_string(i) + ".dll", false});
  EXPECT_EQ(checkZipEntryNames(entries), std::nullopt);
  entries.push_back({"one-more", false});
  EXPECT_EQ(checkZipEntryNames(entries), "archive:tooManyEntries");
}

TEST(UpdateUrl, JoinsBaseAndPath) {
  // Base and path are joined with exactly one slash, whether or not the base ends with one, and a
  // port is kept.
  EXPECT_EQ(updateUrl("https://u.example/", kChannelManifestPath),
            "https://u.example/varnel2/updates/channel.json");
  EXPECT_EQ(updateUrl("https://u.example:8443", kRevocationListPath),
            "https://u.example:8443/varnel2/updates/revocation.json");
}

}  // namespace
}  // namespace varnel2::launcher
