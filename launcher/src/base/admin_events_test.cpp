/*
 * Pins the published event id and severity of each listed update code, and checks that every code
 * not listed raises no event.
 */
#include "base/admin_events.h"

#include <gtest/gtest.h>

#include <set>

namespace varnel2::launcher {
namespace {

// The ids are an administrator's interface (filters, forwarding rules): they never change.
TEST(AdminEvents, PublishedIdsAndLevels) {
  using enum EventSeverity;
  // Each row is one code's expected event; codes that share an id are listed one by one.
  struct Case {
    UpdateCode code;
    AdminEvent event;
  } cases[] = {
      {UpdateCode::updatesDisabled, {101, information}},
      {UpdateCode::policyRefused, {102, warning}},
      {UpdateCode::policyHeldBack, {103, information}},
      {UpdateCode::holdUnreadable, {104, warning}},
      {UpdateCode::updateHeld, {105, warning}},
      {UpdateCode::sigFail, {110, error}},
      {UpdateCode::revocationMalformed, {110, error}},
      {UpdateCode::noManifest, {111, warning}},
      {UpdateCode::httpStatus, {111, warning}},
      {UpdateCode::notJson, {111, warning}},
      {UpdateCode::redirectRefused, {111, warning}},
      {UpdateCode::downloadFailed, {112, error}},
      {UpdateCode::sizeMismatch, {112, error}},
      {UpdateCode::hashMismatch, {112, error}},
      {UpdateCode::rolloutWait, {113, warning}},
      {UpdateCode::urgentPending, {114, warning}},
      {UpdateCode::launcherPromoted, {120, information}},
      {UpdateCode::launcherSelfCheckFailed, {121, warning}},
      {UpdateCode::revocationRolledBack, {130, warning}},
      {UpdateCode::revocationStuck, {131, error}},
      {UpdateCode::stateUnreadable, {140, error}},
      {UpdateCode::ioFailed, {141, warning}},
  };
  // Codes that have a row, so the sweep below can tell listed codes from unlisted ones.
  std::set<UpdateCode> raising;
  for (const auto& c : cases) {
    // The code's wireName labels a failure.
    EXPECT_EQ(adminEventFor(c.code), c.event) << wireName(c.code);
    raising.insert(c.code);
  }
  // Everything else is for the log only.
  for (UpdateCode code : allUpdateCodes()) {
    // Any code from allUpdateCodes that adminEventFor maps but that lacks a row here fails this
    // check.
    if (!raising.count(code)) {
      EXPECT_EQ(adminEventFor(code), std::nullopt) << wireName(code);
    }
  }
  // These two events are not produced by adminEventFor, so they are pinned separately.
  EXPECT_EQ(kUpdateInstalledEvent, (AdminEvent{100, information}));
  EXPECT_EQ(kUpdateCheckedEvent, (AdminEvent{150, information}));
}

}  // namespace
}  // namespace varnel2::launcher
