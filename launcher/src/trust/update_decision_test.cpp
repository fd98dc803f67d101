/*
 * Tests the state and pointer parsers, their writers, the UpdaterState operations and the update
 * decision functions. Documents are built as text by Doc, which keeps each member as a name and
 * its raw JSON text, so every defect case is a valid base document (kState or kPointer) with one
 * or two members replaced or dropped, checked against the exact detail text. Decision tests build
 * manifests with offer, whose URL is derived from this build's channel so the URL guard accepts it
 * unless a case alters it, and states with stateWith.
 */
#include "trust/update_decision.h"

#include <gtest/gtest.h>

#include <utility>
#include "base/update_paths.h"

namespace varnel2::launcher {
namespace {

// Dereferences without checking, so it is only given canonical texts.
AppVersion v(const char* text) { return *AppVersion::parse(text); }

// Appending piecewise keeps GCC 12's false -Wrestrict warning on string concatenation away.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  out += text;
  out += "\"";
  return out;
}

// A document built from (name, JSON text) members; a member can be replaced or dropped.
class Doc {
 public:
  // Members keep their insertion order, which text() writes out unchanged.
  explicit Doc(std::vector<std::pair<std::string, std::string>> members)
      : members_(std::move(members)) {}

  // Replaces the first member of that name in place, keeping its position, or appends a new one at
  // the end.
  Doc with(const std::string& name, const std::string& json) const {
    Doc copy = *this;
    for (auto& m : copy.members_) {
      if (m.first == name) {
        m.second = json;
        return copy;
      }
    }
    copy.members_.emplace_back(name, json);
    return copy;
  }

  // Removes every member of that name.
  Doc without(const std::string& name) const {
    Doc copy = *this;
    std::erase_if(copy.members_, [&](const auto& m) { return m.first == name; });
    return copy;
  }

  // Values are pasted in as given, so invalid JSON, duplicates and odd spacing can all be
  // produced.
  std::string text() const {
    std::string out = "{";
    for (const auto& [name, json] : members_) {
      // A comma before every member but the first: out holds only the brace until one is written.
      if (out.size() > 1) out += ",";
      out += quoted(name);
      out += ":";
      out += json;
    }
    return out + "}";
  }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

// A valid state document that every defect case alters; its values are the ones
// ReadsValidDocuments expects.
const Doc kState({{"schema", "1"},
                  {"highestSeenVersion", R"("1.0.80")"},
                  {"highestSeenPublishedAt", "1760000000"},
                  {"lastKnownMinSupportedVersion", R"("1.0.70")"},
                  {"failedVersions", R"(["1.0.78"])"}});

// A valid pointer document with a fall-back, the base for the pointer defect cases.
const Doc kPointer({{"schema", "1"},
                    {"version", R"("1.0.80")"},
                    {"previousVersion", R"("1.0.79")"}});

// For count 3 this gives ["1.0.0","1.0.1","1.0.2"], distinct canonical versions, so only the count
// can be a defect.
std::string versionList(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? ",\"1.0." : "\"1.0.") + std::to_string(i) + "\"";
  return out + "]";
}

// Twelve code points above U+FFFF: 24 UTF-16 code units in 48 bytes.
const std::string kTwelveEmoji = [] {
  // Each appended sequence is four UTF-8 bytes for one code point.
  std::string s;
  for (int i = 0; i < 12; ++i) s += "\xF0\x9F\x98\x80";
  return s;
}();

struct DefectCase {
  std::string text;
  std::string detail;
};

// Each case feeds raw bytes through parseUpdaterStateBytes and must get no state and exactly the
// expected first defect.
TEST(ParseUpdaterState, ReportsFirstDefect) {
  const DefectCase cases[] = {
      {"", "body:empty"},
      {"  \n", "body:unparseable"},
      {"\xEF\xBB\xBF" + kState.text(), "body:unparseable"},
      {kState.text() + ",", "body:unparseable"},
      {kState.with("extra", "1").text() + "x", "body:unparseable"},
      {R"({"schema":1,"schema":1})", "body:unparseable"},
      {"[]", "root:notAnObject"},
      {"null", "root:notAnObject"},
      {kState.without("schema").text(), "schema:absent"},
      {kState.with("schema", "null").text(), "schema:absent"},
      {kState.with("schema", "1.0").text(), "schema:notInt"},
      {kState.with("schema", "1e0").text(), "schema:notInt"},
      {kState.with("schema", R"("1")").text(), "schema:notInt"},
      {kState.with("schema", "true").text(), "schema:notInt"},
      {kState.with("schema", "9223372036854775809").text(), "schema:notInt"},
      {kState.with("schema", "2").text(), "schema:unsupported"},
      {kState.with("schema", "-0").with("highestSeenVersion", "0").text(), "schema:unsupported"},
      {kState.without("highestSeenVersion").text(), "highestSeenVersion:absent"},
      {kState.with("highestSeenVersion", "null").text(), "highestSeenVersion:absent"},
      {kState.with("highestSeenVersion", "1").text(), "highestSeenVersion:notString"},
      {kState.with("highestSeenVersion", R"("1.2")").text(), "highestSeenVersion:notCanonical"},
      {kState.with("highestSeenVersion", R"("1.0.80 ")").text(), "highestSeenVersion:notCanonical"},
      {kState.with("highestSeenVersion", quoted(std::string(24, '1'))).text(),
       "highestSeenVersion:tooLong"},
      {kState.with("highestSeenVersion", quoted(std::string(23, '1'))).text(),
       "highestSeenVersion:notCanonical"},
      {kState.with("highestSeenVersion", quoted(kTwelveEmoji)).text(),
       "highestSeenVersion:tooLong"},
      {kState.with("highestSeenVersion", quoted(kTwelveEmoji.substr(4) + "x")).text(),
       "highestSeenVersion:notCanonical"},
      {kState.without("highestSeenPublishedAt").text(), "highestSeenPublishedAt:absent"},
      {kState.with("highestSeenPublishedAt", "17.5").text(), "highestSeenPublishedAt:notInt"},
      {kState.with("highestSeenPublishedAt", "-1").text(), "highestSeenPublishedAt:outOfRange"},
      {kState.with("highestSeenPublishedAt", "4102444801").text(),
       "highestSeenPublishedAt:outOfRange"},
      {kState.without("lastKnownMinSupportedVersion").text(),
       "lastKnownMinSupportedVersion:absent"},
      {kState.with("lastKnownMinSupportedVersion", "[]").text(),
       "lastKnownMinSupportedVersion:notString"},
      {kState.with("lastKnownMinSupportedVersion", quoted(std::string(30, '9'))).text(),
       "lastKnownMinSupportedVersion:tooLong"},
      {kState.with("lastKnownMinSupportedVersion", R"("01.0.0")").text(),
       "lastKnownMinSupportedVersion:notCanonical"},
      {kState.without("failedVersions").text(), "failedVersions:absent"},
      {kState.with("failedVersions", "null").text(), "failedVersions:absent"},
      {kState.with("failedVersions", "{}").text(), "failedVersions:notList"},
      {kState.with("failedVersions", R"("1.0.1")").text(), "failedVersions:notList"},
      {kState.with("failedVersions", versionList(17)).text(), "failedVersions:tooMany"},
      // The count is tested before any entry is looked at.
      {kState.with("failedVersions", "[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]").text(),
       "failedVersions:tooMany"},
      {kState.with("failedVersions", R"(["1.0.1",5])").text(), "failedVersions:entryNotString"},
      {kState.with("failedVersions", R"(["1.0.1",null])").text(), "failedVersions:entryNotString"},
      {kState.with("failedVersions", R"(["1.0.1","1.0"])").text(),
       "failedVersions:entryNotCanonical"},
      {kState.with("failedVersions", R"(["1111111111111111111111111111111111111111"])").text(),
       "failedVersions:entryNotCanonical"},
      {kState.with("failedVersions", R"(["1.2.3","4.5.6","1.2.3"])").text(),
       "failedVersions:duplicate"},
      // The first defective entry decides.
      {kState.with("failedVersions", R"(["x",5])").text(), "failedVersions:entryNotCanonical"},
      {kState.with("failedVersions", R"(["1.2.3","1.2.3",5])").text(), "failedVersions:duplicate"},
      // Defects are reported in member order, not document order.
      {kState.with("failedVersions", "7").with("schema", "2").text(), "schema:unsupported"},
      {kState.with("highestSeenPublishedAt", "-5").with("highestSeenVersion", "5").text(),
       "highestSeenVersion:notString"},
  };
  // SCOPED_TRACE names the failing document text in any failure message.
  for (const DefectCase& c : cases) {
    SCOPED_TRACE(c.text);
    const StateParseResult result = parseUpdaterStateBytes(c.text);
    EXPECT_FALSE(result.state.has_value());
    EXPECT_EQ(result.detail, c.detail);
  }
}

// The cap counts bytes and is tested before UTF-8 and JSON, and UTF-8 is tested before JSON.
TEST(ParseUpdaterState, TestsTheCapAndUtf8BeforeDecoding) {
  const std::string valid = kState.text();
  // Padded with trailing spaces to exactly kMaxStateBytes; the JSON parser accepts trailing
  // whitespace, so this is valid.
  const std::string atCap = valid + std::string(kMaxStateBytes - valid.size(), ' ');
  EXPECT_TRUE(parseUpdaterStateBytes(atCap).state.has_value());
  EXPECT_EQ(parseUpdaterStateBytes(atCap + " ").detail, "body:overCap");
  // 65537 invalid bytes report overCap: the cap wins over the UTF-8 test.
  EXPECT_EQ(parseUpdaterStateBytes(std::string(kMaxStateBytes + 1, '\xFF')).detail, "body:overCap");
  // Invalid UTF-8 inside a member the parser would ignore is still refused, because bytes are
  // checked before decoding.
  EXPECT_EQ(parseUpdaterStateBytes(kState.with("note", "\"\xC3\"").text()).detail, "body:notUtf8");
  // A byte sequence that strict UTF-8 validation refuses, alone and without any JSON around it.
  EXPECT_EQ(parseUpdaterStateBytes("\xED\xA0\x80").detail, "body:notUtf8");
}

// The base document's members come back as written, and failed versions as a list of one.
TEST(ParseUpdaterState, ReadsValidDocuments) {
  const StateParseResult result = parseUpdaterState(kState.text());
  ASSERT_TRUE(result.state);
  EXPECT_FALSE(result.detail);
  const UpdaterState& s = *result.state;
  EXPECT_EQ(s.schema, 1);
  EXPECT_EQ(s.highestSeenVersion, v("1.0.80"));
  EXPECT_EQ(s.highestSeenPublishedAt, 1760000000);
  EXPECT_EQ(s.lastKnownMinSupportedVersion, v("1.0.70"));
  EXPECT_EQ(s.failedVersions, std::vector<AppVersion>{v("1.0.78")});

  // Unknown members are ignored, member order does not matter, bounds are inclusive.
  const std::string reordered =
      R"({"failedVersions":[],"x":{"y":[1.5]},"lastKnownMinSupportedVersion":"0.0.0",)"
      R"("highestSeenPublishedAt":4102444800,"highestSeenVersion":"999999.999999.999999",)"
      R"("schema":1})";
  // Unknown nested members and any member order are accepted, and both upper bounds are inclusive.
  const auto other = parseUpdaterState(reordered);
  ASSERT_TRUE(other.state) << *other.detail;
  EXPECT_EQ(other.state->highestSeenPublishedAt, kMaxPublishedAt);
  EXPECT_TRUE(parseUpdaterState(kState.with("highestSeenPublishedAt", "0").text()).state);

  // Sixteen entries is the limit itself and must pass; seventeen fails in the defect table.
  const auto sixteen = parseUpdaterState(kState.with("failedVersions", versionList(16)).text());
  ASSERT_TRUE(sixteen.state);
  ASSERT_EQ(sixteen.state->failedVersions.size(), 16u);
  EXPECT_EQ(sixteen.state->failedVersions.front(), v("1.0.0"));  // document order kept
  EXPECT_EQ(sixteen.state->failedVersions.back(), v("1.0.15"));
}

// Byte-exact compact output: five members in the writer's order, with no spaces.
TEST(UpdaterStateWriter, WritesFiveMembersInOrderCompactly) {
  EXPECT_EQ(json::writeCompact(UpdaterState::firstRun().toJson()),
            R"({"schema":1,"highestSeenVersion":"0.0.0","highestSeenPublishedAt":0,)"
            R"("lastKnownMinSupportedVersion":"0.0.0","failedVersions":[]})");
  // Two versions newer than the base entry are appended after it in the order added.
  const UpdaterState s = *parseUpdaterState(kState.text()).state;
  const UpdaterState more = s.withFailedVersion(v("2.0.0")).withFailedVersion(v("1.9.0"));
  const std::string written = json::writeCompact(more.toJson());
  EXPECT_EQ(
      written,
      R"({"schema":1,"highestSeenVersion":"1.0.80","highestSeenPublishedAt":1760000000,)"
      R"("lastKnownMinSupportedVersion":"1.0.70","failedVersions":["1.0.78","2.0.0","1.9.0"]})");
  // What is written parses back to an equal state, so writer and parser agree.
  EXPECT_EQ(parseUpdaterStateBytes(written).state, more);
}

TEST(UpdaterStateOperations, WithFailedVersionMovesToEndAndKeepsLastSixteen) {
  UpdaterState s = UpdaterState::firstRun();
  // AppVersion{1, 0, i} builds 1.0.0 to 1.0.15 directly, filling the list to its limit.
  for (int i = 0; i < 16; ++i) s = s.withFailedVersion(AppVersion{1, 0, i});
  ASSERT_EQ(s.failedVersions.size(), 16u);

  // A seventeenth version pushes out the oldest entry, 1.0.0.
  const UpdaterState overflow = s.withFailedVersion(v("2.0.0"));
  ASSERT_EQ(overflow.failedVersions.size(), 16u);
  EXPECT_EQ(overflow.failedVersions.front(), v("1.0.1"));  // the oldest fell off
  EXPECT_EQ(overflow.failedVersions.back(), v("2.0.0"));
  EXPECT_FALSE(overflow.hasFailed(v("1.0.0")));

  // Re-adding an entry already present moves it to the end without growing the list or dropping
  // anything.
  const UpdaterState moved = s.withFailedVersion(v("1.0.3"));
  ASSERT_EQ(moved.failedVersions.size(), 16u);
  EXPECT_EQ(moved.failedVersions.back(), v("1.0.3"));
  EXPECT_EQ(std::count(moved.failedVersions.begin(), moved.failedVersions.end(), v("1.0.3")), 1);
  // 1.0.0 stays first because nothing fell off.
  EXPECT_EQ(moved.failedVersions.front(), v("1.0.0"));

  // Every operation returned a new value; s itself still has all sixteen.
  EXPECT_EQ(s.failedVersions.size(), 16u);  // the original is unchanged
  EXPECT_TRUE(s.withFailedVersionsCleared().failedVersions.empty());
  EXPECT_EQ(s.withFailedVersionsCleared().highestSeenVersion, s.highestSeenVersion);
  EXPECT_TRUE(s.hasFailed(v("1.0.15")));
  EXPECT_FALSE(s.hasFailed(v("1.0.16")));
}

// Only raises highestSeenVersion; an equal or lower version returns the state unchanged.
TEST(UpdaterStateOperations, FlooredAtOnlyRaisesTheVersionRatchet) {
  const UpdaterState s = *parseUpdaterState(kState.text()).state;
  EXPECT_EQ(s.flooredAt(v("1.0.79")), s);
  EXPECT_EQ(s.flooredAt(v("1.0.80")), s);
  UpdaterState expected = s;
  expected.highestSeenVersion = v("1.1.0");
  EXPECT_EQ(s.flooredAt(v("1.1.0")), expected);
}

// Same pattern as the state table, over the pointer's three members.
TEST(ParseCurrentPointer, ReportsFirstDefect) {
  const DefectCase cases[] = {
      {"", "body:empty"},
      {" ", "body:unparseable"},
      {"\"1.0.80\"", "root:notAnObject"},
      {kPointer.without("schema").text(), "schema:absent"},
      {kPointer.with("schema", "1.0").text(), "schema:notInt"},
      {kPointer.with("schema", "2").text(), "schema:unsupported"},
      {kPointer.without("version").text(), "version:absent"},
      {kPointer.with("version", "null").text(), "version:absent"},
      {kPointer.with("version", "1").text(), "version:notString"},
      {kPointer.with("version", quoted(std::string(24, 'x'))).text(), "version:tooLong"},
      {kPointer.with("version", R"("1.0.80-rc1")").text(), "version:notCanonical"},
      {kPointer.without("previousVersion").text(), "previousVersion:absent"},
      {kPointer.with("previousVersion", "7").text(), "previousVersion:notStringOrNull"},
      {kPointer.with("previousVersion", "{}").text(), "previousVersion:notStringOrNull"},
      {kPointer.with("previousVersion", quoted(kTwelveEmoji)).text(), "previousVersion:tooLong"},
      {kPointer.with("previousVersion", R"("1.0.079")").text(), "previousVersion:notCanonical"},
      {kPointer.with("version", "5").without("previousVersion").text(), "version:notString"},
  };
  for (const DefectCase& c : cases) {
    SCOPED_TRACE(c.text);
    const PointerParseResult result = parseCurrentPointerBytes(c.text);
    EXPECT_FALSE(result.pointer.has_value());
    EXPECT_EQ(result.detail, c.detail);
  }
}

// Pads with newlines to exactly kMaxPointerBytes; one more byte is overCap.
TEST(ParseCurrentPointer, TestsTheCapAndUtf8BeforeDecoding) {
  const std::string valid = kPointer.text();
  const std::string atCap = valid + std::string(kMaxPointerBytes - valid.size(), '\n');
  EXPECT_TRUE(parseCurrentPointerBytes(atCap).pointer.has_value());
  EXPECT_EQ(parseCurrentPointerBytes(atCap + "\n").detail, "body:overCap");
  EXPECT_EQ(parseCurrentPointerBytes(kPointer.with("x", "\"\x80\"").text()).detail, "body:notUtf8");
}

// A string fall-back is read as a version, a null one as none, and unknown members are ignored.
TEST(ParseCurrentPointer, ReadsFallBackOrNull) {
  const auto withFallBack = parseCurrentPointer(kPointer.text());
  ASSERT_TRUE(withFallBack.pointer);
  EXPECT_EQ(*withFallBack.pointer, CurrentPointer::of(v("1.0.80"), v("1.0.79")));

  const auto withNull =
      parseCurrentPointer(kPointer.with("previousVersion", "null").with("other", "[]").text());
  ASSERT_TRUE(withNull.pointer);
  EXPECT_EQ(withNull.pointer->version, v("1.0.80"));
  EXPECT_FALSE(withNull.pointer->previousVersion);
  EXPECT_EQ(withNull.pointer->schema, 1);
}

// The pointer writer's output is byte-exact, and a null fall-back round-trips.
TEST(CurrentPointerWriter, WritesThreeMembersInOrderCompactly) {
  const CurrentPointer p = CurrentPointer::of(v("1.0.80"), v("1.0.79"));
  EXPECT_EQ(json::writeCompact(p.toJson()),
            R"({"schema":1,"version":"1.0.80","previousVersion":"1.0.79"})");
  const CurrentPointer none = CurrentPointer::of(v("1.0.80"), std::nullopt);
  const std::string written = json::writeCompact(none.toJson());
  EXPECT_EQ(written, R"({"schema":1,"version":"1.0.80","previousVersion":null})");
  EXPECT_EQ(parseCurrentPointerBytes(written).pointer, none);
}

// The counter shows when reconciled consults isComplete and when it does not.
TEST(CurrentPointerReconciled, DropsFallBackThatEqualsVersionOrIsIncomplete) {
  int asked = 0;
  // The comma operator counts the call and then returns the fixed answer.
  const auto complete = [&](const AppVersion&) { return ++asked, true; };
  const auto incomplete = [&](const AppVersion&) { return ++asked, false; };

  const CurrentPointer p = CurrentPointer::of(v("1.0.80"), v("1.0.79"));
  EXPECT_EQ(p.reconciled(complete), p);
  EXPECT_EQ(p.reconciled(incomplete), CurrentPointer::of(v("1.0.80"), std::nullopt));
  // Two calls, one for each reconciled call on p.
  EXPECT_EQ(asked, 2);

  // A fall-back equal to the version is dropped without asking, even when it would be complete.
  const CurrentPointer self = CurrentPointer::of(v("1.0.80"), v("1.0.80"));
  EXPECT_EQ(self.reconciled(complete), CurrentPointer::of(v("1.0.80"), std::nullopt));
  const CurrentPointer none = CurrentPointer::of(v("1.0.80"), std::nullopt);
  EXPECT_EQ(none.reconciled(incomplete), none);
  EXPECT_EQ(asked, 2);  // nothing to test in either case
}

// ---- Update decision ----

AppVersion ver(std::string_view text) { return *AppVersion::parse(text); }

// A payload URL the URL guard accepts on this build's channel.
std::string payloadUrl() {
  // The URL guard is given a URL from this build's own channel, so offers pass it unless a case
  // alters the URL.
  const std::string channel = buildChannelUrl();
  // Keeps the channel URL up to and including its last slash and appends the payload name.
  return channel.substr(0, channel.rfind('/')) + "/payload.zip";
}

// A manifest for the given version with the other members fixed, defaulting to no minimum and
// publication time 1000.
UpdateManifest offer(std::string_view version, std::string_view minSupported = "0.0.0",
                     std::int64_t publishedAt = 1000) {
  return UpdateManifest{ver(version),      payloadUrl(), std::string(64, 'a'), 1,
                        ver(minSupported), publishedAt};
}

// A first-run state with the version ratchet, publication time and failed list set; the minimum
// stays 0.0.0.
UpdaterState stateWith(std::string_view highestSeen, std::int64_t publishedAt = 0,
                       std::vector<std::string_view> failed = {}) {
  UpdaterState state = UpdaterState::firstRun();
  state.highestSeenVersion = ver(highestSeen);
  state.highestSeenPublishedAt = publishedAt;
  for (auto f : failed) state.failedVersions.push_back(ver(f));
  return state;
}

// Each case pins one refusal rule or the boundary just past it, so the order in which decideUpdate
// checks rules is covered.
TEST(DecideUpdate, EdgeCases) {
  UpdateManifest plainHttp = offer("1.4.2");
  // Swaps the first five characters of the URL for "http", giving a URL the guard refuses.
  plainHttp.url = "http" + plainHttp.url.substr(5);
  // The detail is taken from the guard itself rather than written into the test.
  const std::string httpReason = *checkUpdateUrl(plainHttp.url).reason;
  // Both incoherent and with a refused URL, to show the URL rule is checked first.
  UpdateManifest incoherentWithBadUrl = offer("1.4.0", "1.5.0");
  incoherentWithBadUrl.url = plainHttp.url;
  const UpdateDecision apply = ApplyUpdate{true};
  // One decision case; revoked defaults to empty so most cases leave it out.
  const struct {
    const char* what;
    const char* local;
    UpdateManifest manifest;
    UpdaterState state;
    UpdateDecision expected;
    std::vector<AppVersion> revoked = {};  // what the verified revocation list of the run names
  } cases[] = {
      {"same version", "1.4.2", offer("1.4.2"), stateWith("0.0.0"),
       SkipUpdate{UpdateCode::upToDate, std::nullopt}},
      {"URL refused before anything else", "1.4.2", plainHttp, stateWith("0.0.0"),
       SkipUpdate{UpdateCode::urlRefused, httpReason}},
      {"URL refused before incoherence", "1.0.0", incoherentWithBadUrl, stateWith("0.0.0"),
       SkipUpdate{UpdateCode::urlRefused, httpReason}},
      {"incoherent, running older", "1.0.0", offer("1.4.0", "1.5.0"), stateWith("0.0.0"),
       SkipUpdate{UpdateCode::manifestIncoherent, std::nullopt}},
      {"incoherent, running the same", "1.4.0", offer("1.4.0", "1.5.0"), stateWith("0.0.0"),
       SkipUpdate{UpdateCode::manifestIncoherent, std::nullopt}},
      {"below running", "1.5.0", offer("1.4.9"), stateWith("0.0.0"),
       SkipUpdate{UpdateCode::downgradeRefused, "belowLocal"}},
      {"below version ratchet", "1.3.0", offer("1.4.0"), stateWith("1.5.0"),
       SkipUpdate{UpdateCode::downgradeRefused, "versionRatchet"}},
      {"equal to version ratchet", "1.3.0", offer("1.5.0"), stateWith("1.5.0"), apply},
      {"ratchet below running is floored", "1.3.0", offer("1.3.5"), stateWith("1.0.0"), apply},
      {"published a second early", "1.5.0", offer("1.6.0", "0.0.0", 1999), stateWith("1.5.0", 2000),
       SkipUpdate{UpdateCode::downgradeRefused, "publishedAtRatchet"}},
      {"published at the ratchet", "1.5.0", offer("1.6.0", "0.0.0", 2000), stateWith("1.5.0", 2000),
       apply},
      {"failed before", "1.5.0", offer("1.6.0"), stateWith("1.5.0", 0, {"1.6.0"}),
       SkipUpdate{UpdateCode::failedVersionRefused, std::nullopt}},
      {"a newer version failed", "1.5.0", offer("1.6.0"), stateWith("1.5.0", 0, {"1.3.0", "1.7.0"}),
       ApplyUpdate{false}},
      {"only older versions failed", "1.5.0", offer("1.6.0"), stateWith("1.5.0", 0, {"1.3.0"}),
       ApplyUpdate{true}},
      {"nothing failed", "1.5.0", offer("1.6.0"), stateWith("1.5.0"), ApplyUpdate{true}},
      {"revoked by the list",
       "1.5.0",
       offer("1.6.0"),
       stateWith("1.5.0"),
       SkipUpdate{UpdateCode::failedVersionRefused, "revoked"},
       {ver("1.5.0"), ver("1.6.0")}},
      {"failed before and revoked",
       "1.5.0",
       offer("1.6.0"),
       stateWith("1.5.0", 0, {"1.6.0"}),
       SkipUpdate{UpdateCode::failedVersionRefused, std::nullopt},
       {ver("1.6.0")}},
      {"only other versions revoked",
       "1.5.0",
       offer("1.6.0"),
       stateWith("1.5.0"),
       ApplyUpdate{true},
       {ver("1.5.0"), ver("1.7.0")}},
      {"revoked running version offered again",
       "1.6.0",
       offer("1.6.0"),
       stateWith("1.5.0"),
       SkipUpdate{UpdateCode::upToDate, std::nullopt},
       {ver("1.6.0")}},
  };
  // The case name is printed with any mismatch.
  for (const auto& c : cases) {
    EXPECT_EQ(decideUpdate(ver(c.local), c.manifest, c.state, c.revoked), c.expected) << c.what;
  }
}

// advanceRatchet only raises the two ratchets, replaces the minimum outright and leaves failed
// versions and schema alone.
TEST(AdvanceRatchet, RaisesRatchetsAndReplacesTheMinimum) {
  UpdaterState stored = stateWith("1.0.0", 2000, {"1.2.0"});
  stored.lastKnownMinSupportedVersion = ver("1.5.0");
  // Stored ratchet 1.0.0 and running 1.3.0: flooring gives 1.3.0, and the 1.4.0 offer raises it to
  // 1.4.0.
  const UpdaterState next = advanceRatchet(ver("1.3.0"), offer("1.4.0", "1.2.0", 1000), stored);
  EXPECT_EQ(next.highestSeenVersion, ver("1.4.0"));
  EXPECT_EQ(next.highestSeenPublishedAt, 2000);                // kept: never lowered
  EXPECT_EQ(next.lastKnownMinSupportedVersion, ver("1.2.0"));  // replaced, even when lower
  EXPECT_EQ(next.failedVersions, stored.failedVersions);
  EXPECT_EQ(next.schema, 1);

  // A lower version published later: the version ratchet stays at 1.4.0 while the time ratchet
  // rises to 3000.
  const UpdaterState later = advanceRatchet(ver("1.3.0"), offer("1.3.1", "1.0.0", 3000), next);
  EXPECT_EQ(later.highestSeenVersion, ver("1.4.0"));
  EXPECT_EQ(later.highestSeenPublishedAt, 3000);
  // Floored at the running version when both the stored ratchet and the offer are below it.
  EXPECT_EQ(advanceRatchet(ver("2.0.0"), offer("1.9.0"), stored).highestSeenVersion, ver("2.0.0"));
}

// Strictly below the stored minimum is urgent; a first-run state has minimum 0.0.0, which nothing
// is below.
TEST(IsUrgentPending, BelowTheLastKnownMinimum) {
  UpdaterState state = UpdaterState::firstRun();
  state.lastKnownMinSupportedVersion = ver("1.5.0");
  EXPECT_TRUE(isUrgentPending(ver("1.4.9"), state));
  EXPECT_FALSE(isUrgentPending(ver("1.5.0"), state));
  EXPECT_FALSE(isUrgentPending(ver("0.0.0"), UpdaterState::firstRun()));
}

}  // namespace
}  // namespace varnel2::launcher
