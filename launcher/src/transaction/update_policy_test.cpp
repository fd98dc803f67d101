/*
 * Tests PolicyTransaction and policyEndpoints with counting fakes. The fixture's runWith wires an
 * AdminPolicyOnce whose reader counts reads, plus a maker that counts the transactions it makes.
 * It then runs the transaction and checks how many inner transactions are alive after each run.
 * Log lines are read back from the in-memory file system, so each test compares the exact text
 * written.
 */
#include "transaction/update_policy.h"

#include <gtest/gtest.h>

#include "fake_win32_facade.h"
#include "memory_updater_fs.h"
#include "transaction_test_support.h"

namespace varnel2::launcher {
namespace {

// Counts its runs and how many of its kind exist, and answers with a fixed code.
class CountingTransaction final : public UpdateTransaction {
 public:
  // alive goes up on construction and down on destruction, so it counts the instances that exist
  // at any moment.
  CountingTransaction(int& runs, int& alive) : runs_(runs), alive_(alive) { ++alive_; }
  ~CountingTransaction() override { --alive_; }
  CountingTransaction(const CountingTransaction&) = delete;
  CountingTransaction& operator=(const CountingTransaction&) = delete;
  std::optional<UpdateCode> run(const UpdaterState&, const UpdateLayout&,
                                const AppVersion&) override {
    ++runs_;
    return UpdateCode::upToDate;
  }

 private:
  int& runs_;
  int& alive_;
};

class PolicyTransactionTest : public ::testing::Test {
 protected:
  MemoryUpdaterFs fs;
  test_support::FakeWin32Facade win32;
  UpdateLayout layout{"C:\\inst"};
  // A fixed clock and a fixed id make every run write the same log.
  UpdateLog log{layout, fs, win32, [] { return std::chrono::system_clock::time_point{}; },
                [] { return std::string("n"); }};
  int reads = 0;
  int made = 0;
  int runs = 0;
  int alive = 0;

  std::optional<UpdateCode> runWith(AdminPolicy policy, int runCount = 1) {
    fs.addDirectory(layout.updaterDir());
    // The reader and the maker capture the policy and the counters by reference. All of these live
    // in runWith's frame or the fixture, which outlast once and transaction.
    AdminPolicyOnce once([&] {
      ++reads;
      return policy;
    });
    PolicyTransaction transaction(log, once, [&](const AdminPolicy&) {
      ++made;
      return std::make_unique<CountingTransaction>(runs, alive);
    });
    std::optional<UpdateCode> code;
    for (int i = 0; i < runCount; ++i) {
      code = transaction.run(UpdaterState::firstRun(), layout, *AppVersion::parse("1.0.79"));
      // The installed event reads the fetch the run's transaction recorded after the run.
      EXPECT_EQ(alive, made > 0 ? 1 : 0);
    }
    once.get();  // the proxy choice asks too, and reads nothing again
    return code;
  }

  std::vector<std::string> logLines() const { return test_support::logLinesOf(fs, layout); }
};

TEST_F(PolicyTransactionTest, UpdatesOffEndsTheRunBeforeTheLiveTransactionIsMade) {
  AdminPolicy off;
  off.updatesDisabled = true;
  EXPECT_EQ(runWith(off), UpdateCode::updatesDisabled);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(reads, 1);
  // With updates off and nothing refused, the one line is the disabled entry with the current
  // version.
  EXPECT_EQ(logLines(),
            std::vector<std::string>{"UPDATES_DISABLED local=1.0.79 policy:DisableUpdates"});
}

TEST_F(PolicyTransactionTest, RefusedValuesAreLoggedAndTheUpdateGoesOn) {
  AdminPolicy refused;
  refused.refused = {{"DisableUpdates", "range"}, {"UpdateBaseUrl", "path"}};
  EXPECT_EQ(runWith(refused), UpdateCode::upToDate);
  EXPECT_EQ(runs, 1);
  // The kept transaction is destroyed with PolicyTransaction at the end of runWith, which brings
  // alive back to 0.
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"POLICY_REFUSED DisableUpdates:range",
                                                  "POLICY_REFUSED UpdateBaseUrl:path"}));
}

TEST_F(PolicyTransactionTest, EachRunMakesItsTransactionAndKeepsOnlyTheLastAfterIt) {
  // The second run replaces the first transaction, so alive stays at 1 between runs while made
  // reaches 2.
  EXPECT_EQ(runWith(AdminPolicy{}, 2), UpdateCode::upToDate);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(alive, 0);
}

TEST(PolicyEndpoints, TheMirrorReplacesTheBuildServerForEveryDocument) {
  AdminPolicy none;
  const UpdateEndpoints plain = policyEndpoints(none, "https://updates.example.org", "KEY");
  // Each URL is the base followed by that document's fixed path.
  EXPECT_EQ(plain.channelUrl, "https://updates.example.org/varnel2/updates/channel.json");
  EXPECT_EQ(plain.revocationUrl, "https://updates.example.org/varnel2/updates/revocation.json");
  EXPECT_EQ(plain.keysUrl, "https://updates.example.org/varnel2/updates/keys.json");
  EXPECT_EQ(plain.mirrorBaseUrl, std::nullopt);
  EXPECT_TRUE(plain.sendInstallId);

  AdminPolicy mirrored;
  mirrored.updateBaseUrl = "https://mirror.example.org:8443";
  mirrored.sendInstallId = false;
  mirrored.targetVersionPrefix = "1.0.";
  const UpdateEndpoints m = policyEndpoints(mirrored, "https://updates.example.org", "KEY");
  // The public key passes through unchanged whatever the policy holds.
  EXPECT_EQ(m.publicKey, "KEY");
  EXPECT_EQ(m.channelUrl, "https://mirror.example.org:8443/varnel2/updates/channel.json");
  EXPECT_EQ(m.revocationUrl, "https://mirror.example.org:8443/varnel2/updates/revocation.json");
  EXPECT_EQ(m.keysUrl, "https://mirror.example.org:8443/varnel2/updates/keys.json");
  EXPECT_EQ(m.mirrorBaseUrl, mirrored.updateBaseUrl);
  EXPECT_FALSE(m.sendInstallId);
  EXPECT_EQ(m.targetVersionPrefix, "1.0.");
}

}  // namespace
}  // namespace varnel2::launcher
