/*
 * Implements the launcher's argument split, the updates-disabled notice rule, process-unique names
 * and fresh install ids.
 */
#include "runner/update_config.h"

#include <array>
#include <cstdio>

#include "base/install_id.h"

namespace varnel2::launcher {

LauncherArgs splitLauncherArgs(const std::vector<std::string>& arguments) {
  LauncherArgs out;
  for (const auto& a : arguments) {
    if (a == kPrefetchSwitch) {
      out.prefetch = true;
    } else if (a == kSelfCheckSwitch) {
      out.selfcheck = true;
    } else if (a.starts_with(kPromoteSwitch)) {
      out.promote = true;
      out.promoteAfter = parsePromoteArgument(a);
    } else {
      out.forwarded.push_back(a);
    }
  }
  return out;
}

bool shouldShowUpdatesDisabledNotice(bool updatesDisabled, const std::function<bool()>& stillLinked,
                                     std::optional<DialogRow> dialogRow) {
  // Short-circuiting calls stillLinked only when updates are disabled and no terminal row was
  // shown; an empty function counts as not linked.
  return updatesDisabled && !dialogRow && stillLinked && stillLinked();
}

std::string UniqueNames::next() {
  const std::uint64_t n = counter_++;
  const std::uint32_t r = random_.below(2147483647u);
  char hex[16];
  // A 32-bit value prints as at most 8 hex digits plus the terminator, so 16 bytes suffice;
  // counter 0 with r 255 gives "0-ff".
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(r));
  return std::to_string(n) + "-" + hex;
}

std::string newInstallId(SecureRandom& random) {
  std::array<std::uint8_t, kInstallIdBytes> bytes{};
  random.fill(bytes.data(), bytes.size());
  return formatInstallId(bytes);
}

}  // namespace varnel2::launcher
