// Shared by the fuzz targets: a broken invariant must crash so libFuzzer keeps the input.
#pragma once

#include <cstdlib>

namespace varnel2::launcher::fuzz {

inline void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace varnel2::launcher::fuzz
