// Start benchmark: the launcher against a stub that only starts the same app host, run in turns
// in this one process so that both see the same machine load. Each sample runs from just before
// CreateProcessW to the creation time the stand-in app host records for itself.
//   bench_launcher_start <launcher> <stub> <record file> <pairs>
// Prints one JSON object: per program the median and every sample in milliseconds, and the ratio
// of the medians (launcher / stub).
#include <windows.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

unsigned long long now100ns() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  return (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// The n-th non-empty line of the record file (1-based), or empty while it is not there yet.
std::string recordLine(const std::wstring& path, std::size_t n) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::string line;
  std::size_t count = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && ++count == n) return line;
  }
  return {};
}

// Starts the program and returns the milliseconds until its app host was created, or a negative
// value when no host appeared.
double sample(const std::wstring& program, const std::wstring& record, std::size_t recordNo) {
  std::wstring line = L"\"" + program + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const unsigned long long start = now100ns();
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &si, &pi))
    return -1;
  std::string rec;
  for (int w = 0; w < 400 && rec.empty(); ++w) {
    rec = recordLine(record, recordNo);
    if (rec.empty()) Sleep(10);
  }
  // The launcher would stay for its host and go on with maintenance; the sample is over.
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 5000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (rec.empty()) return -1;
  const auto created = nlohmann::json::parse(rec)["created"].get<unsigned long long>();
  return static_cast<double>(created - start) / 10000.0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bench_launcher_start <launcher> <stub> <record file> <pairs>\n");
    return 100;
  }
  const std::wstring programs[2] = {argv[1], argv[2]};
  const std::wstring record = argv[3];
  const int pairs = _wtoi(argv[4]);
  if (pairs < 1) return 100;
  DeleteFileW(record.c_str());
  std::vector<double> samples[2];
  std::size_t records = 0;
  // One pair first to warm the file cache; then ABBA order, so neither program always goes first.
  for (int i = -1; i < pairs; ++i) {
    for (int k = 0; k < 2; ++k) {
      const int which = (i % 2 == 0) ? k : 1 - k;
      const double ms = sample(programs[which], record, ++records);
      if (ms < 0) return 3;
      if (i >= 0) samples[which].push_back(ms);
    }
  }
  nlohmann::json out;
  const char* names[2] = {"launcher", "stub"};
  for (int k = 0; k < 2; ++k)
    out[names[k]] = {{"medianMs", median(samples[k])}, {"samplesMs", samples[k]}};
  out["ratio"] = median(samples[0]) / median(samples[1]);
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
