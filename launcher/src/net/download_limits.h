// The limits of one payload download, shared by the launcher and by the fleet benchmark, so that
// what the benchmark models is what the product does.
//
// What they mean for a slow link: a run gets at most kDownloadTotal of transfer, and since a cut
// or timed-out download keeps its bytes for the next run, a payload arrives after enough starts.
// A 300 MiB payload (2,516,582,400 bits) needs about 42 min of transfer at 1 Mbit/s, that is five
// starts of ten minutes each, and about 2 h 44 min at 256 kbit/s, seventeen starts. A clinic PC
// started five times on a working day has it by the end of that day at 1 Mbit/s, and within four
// working days at 256 kbit/s. Without carrying bytes over, neither ever completes.
#pragma once

#include <array>
#include <chrono>

namespace varnel2::launcher {

// The whole download of one run, redirects and retries included.
inline constexpr std::chrono::milliseconds kDownloadTotal{600000};
// The longest wait for the next byte of the body.
inline constexpr std::chrono::milliseconds kDownloadStall{60000};
// How often one run asks again for the rest after a cut connection, and the pause before each
// ask; a retry never outlasts kDownloadTotal.
inline constexpr int kDownloadRetries = 4;
inline constexpr std::array<std::chrono::milliseconds, kDownloadRetries> kDownloadRetryPauses{
    std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
    std::chrono::milliseconds(4000), std::chrono::milliseconds(8000)};

}  // namespace varnel2::launcher
