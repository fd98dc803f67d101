// The launcher's policy values in the registry: HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER, each
// under SOFTWARE\Policies\Varnel2, where Group Policy puts them.
#pragma once

#include "base/admin_policy.h"

namespace varnel2::launcher {

class RegistryPolicySource final : public PolicySource {
 public:
  // REG_DWORD values are numbers and REG_SZ values texts (up to 4 KiB); any other type, or a
  // value that cannot be read, is unreadable. The launcher is a 64-bit program, so it reads the registry's 64-bit view, the one
  // Group Policy writes.
  PolicyValue read(PolicyScope scope, const std::string& name) override;
};

}  // namespace varnel2::launcher
