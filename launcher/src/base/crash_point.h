// Named points at which a test build of the launcher ends its own process, to prove that an
// install interrupted at any of them still starts and converges. In the product build every
// VARNEL2_CRASH_POINT(...) compiles to nothing.
#pragma once

#ifdef VARNEL2_CRASH_POINTS
#include <string_view>

namespace varnel2::launcher::test_support {
// Ends the process at once (TerminateProcess, exit code kCrashPointExitCode) when `point` is the
// point named by the environment variable VARNEL2_CRASH_POINT; otherwise returns.
void crashPointReached(std::string_view point);
inline constexpr unsigned kCrashPointExitCode = 97;
}  // namespace varnel2::launcher::test_support

#define VARNEL2_CRASH_POINT(point) ::varnel2::launcher::test_support::crashPointReached(point)
#else
#define VARNEL2_CRASH_POINT(point) static_cast<void>(0)
#endif
