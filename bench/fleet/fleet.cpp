// Fleet simulation: N installs of a clinic start the app over working days and fetch one payload
// over a shared link. Every running download gets an equal share of the link (processor sharing,
// as many TCP flows roughly get), a download lasts at most the launcher's total limit, and one
// whose share would not deliver a TCP segment within the stall limit is given up. Without
// resume (the rules before downloads could be continued) a download that did not finish starts
// over at byte zero on the next start; with resume its bytes carry over. A PC runs the new version from its first start after the payload arrived.
//
// With a rollout plan only the PCs inside the share of the stage reached are offered the release.
// With a signed file list each PC fetches only --fetch-mb of the payload (the entries it lacks);
// a mirror still copies the whole payload once.
//
//   bench_fleet [--pcs N] [--link-mbit M] [--payload-mb B] [--fetch-mb F] [--rules no-resume|resume]
//               [--rollout 0h:5%,24h:25%,72h:100%] [--mirror-mbit L] [--days D] [--seed S]
// Prints one line of JSON per run.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "net/download_limits.h"

namespace {

using varnel2::launcher::kDownloadStall;
using varnel2::launcher::kDownloadTotal;

constexpr double kTotalSeconds = kDownloadTotal.count() / 1000.0;
constexpr double kStallSeconds = kDownloadStall.count() / 1000.0;
constexpr double kSegmentBytes = 1460;  // less than this within the stall limit reads as a stall
constexpr double kDay = 86400;
constexpr double kPublishedAt = 7 * 3600;  // the release is published at 07:00 of day one

enum class Rules { noResume, resume };

struct Options {
  int pcs = 2000;
  double linkMbit = 100;
  double payloadMb = 90;  // decimal megabytes, as the payload's size is quoted
  double fetchMb = 0;     // what each PC fetches; 0: the whole payload
  Rules rules = Rules::resume;
  double mirrorMbit = 0;  // 0: no internal mirror
  int days = 10;
  std::uint64_t seed = 1;
  std::string rollout;  // stages as the release command takes them; empty: all at once
};

// Which PCs are offered the release at a time. Without a plan every PC is offered it at
// publication.
struct RolloutHook {
  std::function<bool(int pc, double time)> offered = [](int, double) { return true; };
};

struct Stage {
  double afterHours;
  double percent;
};

// "0h:5%,24h:25%,72h:100%" as the release command writes it; nothing if it is not of that form.
std::optional<std::vector<Stage>> parseStages(const std::string& text) {
  std::vector<Stage> stages;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    double hours = 0, percent = 0;
    char h = 0, colon = 0, sign = 0;
    int used = 0;
    const std::string item = text.substr(at, comma - at);
    if (std::sscanf(item.c_str(), "%lf%c%c%lf%c%n", &hours, &h, &colon, &percent, &sign, &used) !=
            5 ||
        h != 'h' || colon != ':' || sign != '%' || used != static_cast<int>(item.size()) ||
        percent < 0 || percent > 100 || (!stages.empty() && hours <= stages.back().afterHours))
      return std::nullopt;
    stages.push_back({hours, percent});
    at = comma + 1;
  }
  if (stages.empty()) return std::nullopt;
  return stages;
}

// A staged plan as broad installs follow it. The launcher places an install by a hash of the
// plan's salt and its install id, which spreads installs evenly over the share (the launcher's
// tests hold 100,000 random ids within 1 % of each stage), so a uniform draw per PC stands in.
RolloutHook stagedRollout(const std::vector<Stage>& stages, int pcs, std::uint64_t seed) {
  auto position = std::make_shared<std::vector<double>>(pcs);
  std::mt19937_64 random(seed ^ 0x5eed5a17u);
  std::uniform_real_distribution<double> uniform(0.0, 100.0);
  for (double& p : *position) p = uniform(random);
  return {[stages, position](int pc, double time) {
    double share = 0;
    for (const Stage& stage : stages)
      if (time >= kPublishedAt + stage.afterHours * 3600) share = stage.percent;
    return (*position)[pc] < share;
  }};
}

// The starts of the app on each PC: a first start when the clinic opens (around 08:00, most within
// half an hour), and a few more over the day (lunch, a re-login, a crash), on working days only.
std::vector<std::pair<double, int>> clinicStarts(const Options& o, std::mt19937_64& random) {
  std::normal_distribution<double> opening(8 * 3600.0, 20 * 60.0);
  std::uniform_real_distribution<double> during(8.5 * 3600.0, 17.5 * 3600.0);
  std::poisson_distribution<int> extra(3.0);
  std::vector<std::pair<double, int>> starts;
  for (int day = 0; day < o.days; ++day) {
    for (int pc = 0; pc < o.pcs; ++pc) {
      const double base = day * kDay;
      starts.emplace_back(base + std::clamp(opening(random), 6.5 * 3600.0, 11 * 3600.0), pc);
      for (int i = extra(random); i > 0; --i) starts.emplace_back(base + during(random), pc);
    }
  }
  std::sort(starts.begin(), starts.end());
  return starts;
}

struct Report {
  std::vector<double> runsNew;      // per PC: when it first runs the new version (inf: never)
  std::vector<double> installedAt;  // per PC: when the new version lay installed on its disk
  double originBytes = 0;
  double mirrorBytes = 0;
  int peakDownloads = 0;
  double saturatedSeconds = 0;  // time the link (or mirror) carried at least one download
  long downloadsStarted = 0;
  long downloadsGivenUp = 0;
};

// One shared link under processor sharing. Every active download gets capacity / n; a virtual
// clock counts the bytes each of them has received since the link was last idle.
class SharedLink {
 public:
  explicit SharedLink(double bytesPerSecond) : rate_(bytesPerSecond) {}

  void advance(double to) {
    if (active_ > 0) {
      virtualBytes_ += (to - now_) * rate_ / active_;
      busy_ += to - now_;
    }
    now_ = to;
  }
  double share() const { return rate_ / std::max(active_, 1); }
  double virtualBytes() const { return virtualBytes_; }
  // When the download needing the fewest more bytes would finish, at the current share.
  double timeToReach(double virtualTarget) const {
    return now_ + std::max(0.0, virtualTarget - virtualBytes_) * active_ / rate_;
  }
  void join() { ++active_; }
  void leave() { --active_; }
  int active() const { return active_; }
  double busy() const { return busy_; }

 private:
  double rate_;
  double now_ = 0;
  double virtualBytes_ = 0;
  int active_ = 0;
  double busy_ = 0;
};

Report simulate(const Options& o, const RolloutHook& rollout) {
  std::mt19937_64 random(o.seed);
  const std::vector<std::pair<double, int>> starts = clinicStarts(o, random);
  // What one PC fetches: the whole payload, or the entries a file list says it lacks.
  const double payload = (o.fetchMb > 0 ? std::min(o.fetchMb, o.payloadMb) : o.payloadMb) * 1e6;
  const bool mirrored = o.mirrorMbit > 0;
  // With a mirror the PCs share the mirror's link, which fetched the payload once over the line.
  const double lineRate = o.linkMbit * 1e6 / 8;
  const double mirrorReady = mirrored ? kPublishedAt + o.payloadMb * 1e6 / lineRate : kPublishedAt;
  SharedLink link(mirrored ? o.mirrorMbit * 1e6 / 8 : lineRate);

  Report report;
  report.runsNew.assign(o.pcs, INFINITY);
  report.installedAt.assign(o.pcs, INFINITY);
  report.originBytes = mirrored ? o.payloadMb * 1e6 : 0;
  std::vector<double> held(o.pcs, 0);  // bytes kept by a PC across runs (resume only)
  std::vector<char> installed(o.pcs, 0);
  std::vector<char> downloading(o.pcs, 0);

  struct Download {
    int pc;
    double startVirtual;  // the link's virtual bytes when it started
    double startHeld;     // bytes it began with
    double deadline;      // when the total limit ends it
    int generation;       // matches the PC's current download, or it is stale
  };
  std::vector<Download> downloads;
  std::vector<int> generation(o.pcs, 0);
  // Completion order by virtual bytes (the download needing the fewest finishes first), deadlines
  // by time; both hold indexes into `downloads`, stale entries are skipped.
  using Entry = std::pair<double, std::size_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> completions, deadlines;

  const auto received = [&](const Download& d) { return link.virtualBytes() - d.startVirtual; };
  const auto finish = [&](std::size_t index, bool complete, double now) {
    Download& d = downloads[index];
    const double got = std::min(received(d), payload - d.startHeld);
    (mirrored ? report.mirrorBytes : report.originBytes) += got;
    link.leave();
    downloading[d.pc] = 0;
    ++generation[d.pc];
    if (complete) {
      installed[d.pc] = 1;
      report.installedAt[d.pc] = now;
      held[d.pc] = 0;
    } else {
      ++report.downloadsGivenUp;
      held[d.pc] = o.rules == Rules::noResume ? 0 : d.startHeld + got;
    }
  };

  std::size_t next = 0;
  const double end = o.days * kDay;
  double now = 0;
  while (true) {
    // The next event: a start, a download reaching its size, or a total limit running out.
    while (!completions.empty() && downloads[completions.top().second].generation !=
                                       generation[downloads[completions.top().second].pc])
      completions.pop();
    while (!deadlines.empty() && downloads[deadlines.top().second].generation !=
                                     generation[downloads[deadlines.top().second].pc])
      deadlines.pop();
    const double tStart = next < starts.size() ? starts[next].first : INFINITY;
    const double tDone = completions.empty() ? INFINITY : link.timeToReach(completions.top().first);
    const double tLimit = deadlines.empty() ? INFINITY : deadlines.top().first;
    const double t = std::min({tStart, tDone, tLimit});
    if (t == INFINITY || t > end) break;
    link.advance(t);
    now = t;
    if (t == tDone) {
      const std::size_t index = completions.top().second;
      completions.pop();
      finish(index, true, now);
    } else if (t == tLimit) {
      const std::size_t index = deadlines.top().second;
      deadlines.pop();
      finish(index, false, now);
    } else {
      const int pc = starts[next++].second;
      if (installed[pc]) {
        if (report.runsNew[pc] == INFINITY) report.runsNew[pc] = now;
        continue;
      }
      if (downloading[pc] || now < mirrorReady || !rollout.offered(pc, now)) continue;
      // A share below one segment per stall limit ends the download without a byte.
      link.join();
      if (link.share() * kStallSeconds < kSegmentBytes) {
        link.leave();
        ++report.downloadsGivenUp;
        continue;
      }
      ++report.downloadsStarted;
      downloading[pc] = 1;
      const double need = payload - held[pc];
      downloads.push_back({pc, link.virtualBytes(), held[pc], now + kTotalSeconds, generation[pc]});
      completions.emplace(link.virtualBytes() + need, downloads.size() - 1);
      deadlines.emplace(now + kTotalSeconds, downloads.size() - 1);
      report.peakDownloads = std::max(report.peakDownloads, link.active());
    }
  }
  report.saturatedSeconds = link.busy();
  return report;
}

std::string hours(double seconds) {
  if (seconds == INFINITY) return "\"never\"";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", seconds / 3600);
  return text;
}

double quantileTime(std::vector<double> times, double share) {
  std::sort(times.begin(), times.end());
  const auto index = static_cast<std::size_t>(std::ceil(share * times.size())) - 1;
  return times[std::min(index, times.size() - 1)] - kPublishedAt;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string rules = "resume";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--pcs")
      o.pcs = std::atoi(value.c_str());
    else if (name == "--link-mbit")
      o.linkMbit = std::atof(value.c_str());
    else if (name == "--payload-mb")
      o.payloadMb = std::atof(value.c_str());
    else if (name == "--fetch-mb")
      o.fetchMb = std::atof(value.c_str());
    else if (name == "--mirror-mbit")
      o.mirrorMbit = std::atof(value.c_str());
    else if (name == "--days")
      o.days = std::atoi(value.c_str());
    else if (name == "--seed")
      o.seed = std::strtoull(value.c_str(), nullptr, 10);
    else if (name == "--rules")
      rules = value;
    else if (name == "--rollout")
      o.rollout = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      return 2;
    }
  }
  if (rules == "no-resume")
    o.rules = Rules::noResume;
  else if (rules == "resume")
    o.rules = Rules::resume;
  else {
    std::fprintf(stderr, "unknown rules %s\n", rules.c_str());
    return 2;
  }
  if (o.pcs < 1 || o.linkMbit <= 0 || o.payloadMb <= 0 || o.days < 1) return 2;
  RolloutHook rollout;
  if (!o.rollout.empty()) {
    const std::optional<std::vector<Stage>> stages = parseStages(o.rollout);
    if (!stages) {
      std::fprintf(stderr, "rollout %s: not of the form 0h:5%%,24h:25%%,72h:100%%\n",
                   o.rollout.c_str());
      return 2;
    }
    rollout = stagedRollout(*stages, o.pcs, o.seed);
  }

  const Report r = simulate(o, rollout);
  std::printf(
      "{\"pcs\":%d,\"linkMbit\":%g,\"mirrorMbit\":%g,\"payloadMB\":%g,\"fetchMB\":%g,"
      "\"rules\":\"%s\","
      "\"rollout\":\"%s\","
      "\"totalLimitS\":%g,\"stallLimitS\":%g,\"hoursTo50\":%s,\"hoursTo95\":%s,\"hoursTo100\":%s,"
      "\"installedHoursTo50\":%s,\"installedHoursTo95\":%s,\"installedHoursTo100\":%s,"
      "\"originGB\":%.1f,\"mirrorGB\":%.1f,\"peakDownloads\":%d,\"linkBusyHours\":%.1f,"
      "\"downloadsStarted\":%ld,\"downloadsGivenUp\":%ld,\"days\":%d}\n",
      o.pcs, o.linkMbit, o.mirrorMbit, o.payloadMb, o.fetchMb > 0 ? o.fetchMb : o.payloadMb,
      rules.c_str(), o.rollout.c_str(), kTotalSeconds, kStallSeconds,
      hours(quantileTime(r.runsNew, 0.50)).c_str(), hours(quantileTime(r.runsNew, 0.95)).c_str(),
      hours(quantileTime(r.runsNew, 1.0)).c_str(), hours(quantileTime(r.installedAt, 0.50)).c_str(),
      hours(quantileTime(r.installedAt, 0.95)).c_str(),
      hours(quantileTime(r.installedAt, 1.0)).c_str(), r.originBytes / 1e9, r.mirrorBytes / 1e9,
      r.peakDownloads, r.saturatedSeconds / 3600, r.downloadsStarted, r.downloadsGivenUp, o.days);
  return 0;
}
