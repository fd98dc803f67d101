// Start benchmark: starts a program N times and measures, each time, from just before
// CreateProcessW to the creation time the stand-in app host records for itself.
//   bench_launcher_start <program> <record file> <runs>
// Prints one JSON object: the median and every sample in milliseconds.
#include <windows.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

unsigned long long now100ns() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  return (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

std::string lastLine(const std::wstring& path, std::size_t wantLines) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::string line, last;
  std::size_t count = 0;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line, ++count;
  }
  return count >= wantLines ? last : std::string();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return 100;
  const std::wstring program = argv[1];
  const std::wstring record = argv[2];
  const int runs = _wtoi(argv[3]);
  DeleteFileW(record.c_str());
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    std::wstring line = L"\"" + program + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const unsigned long long start = now100ns();
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi)) {
      return 2;
    }
    std::string rec;
    for (int w = 0; w < 400 && rec.empty(); ++w) {
      rec = lastLine(record, static_cast<std::size_t>(i + 1));
      if (rec.empty()) Sleep(25);
    }
    // The launcher would linger for the host; the measurement is over once the host exists.
    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (rec.empty()) return 3;
    const auto created = nlohmann::json::parse(rec)["created"].get<unsigned long long>();
    samples.push_back(static_cast<double>(created - start) / 10000.0);
  }
  std::vector<double> sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  nlohmann::json out;
  out["medianMs"] = sorted[sorted.size() / 2];
  out["samplesMs"] = samples;
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
