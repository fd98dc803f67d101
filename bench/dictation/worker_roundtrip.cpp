// The worker as its client sees it: time from writing a request to reading its answer.
// Prints "worker <seconds>" per transcription and "error_roundtrip_us <mean> <min>" at the end.
//   dictation_bench_client MODEL WAV RUNS ERROR_REQUESTS
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "win32_worker_client.h"
#include "worker_json.h"

using varnel2::dictation::test_support::Narrow;
using varnel2::dictation::test_support::WorkerProcess;

extern "C" int wmain(int argc, wchar_t** argv) {
  if (argc != 5) return 2;
  // Each path is written as a JSON string through AppendJsonString, so backslashes and quotes in
  // Windows paths keep the request valid.
  auto quote = [](const std::string& s) {
    std::string out;
    varnel2::dictation::AppendJsonString(out, s);
    return out;
  };
  WorkerProcess worker;
  // The first line the worker writes is read before any request is sent; if no line comes, the
  // benchmark exits with 1.
  if (!worker.readLine()) return 1;
  worker.send(R"({"id":"l","v":1,"op":"load","model":)" + quote(Narrow(argv[1])) + "}\n");
  auto loaded = worker.readLine();
  // Success is a substring test for "ok":true anywhere in the answer; any other answer ends the
  // run with 1.
  if (!loaded || loaded->find("\"ok\":true") == std::string::npos) return 1;
  int runs = std::atoi(Narrow(argv[3]).c_str());
  // The transcribe request is built once and sent unchanged on every run, so its construction is
  // not part of the timing.
  std::string request =
      R"({"id":"t","v":1,"op":"transcribe","wav":)" + quote(Narrow(argv[2])) + "}\n";
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    worker.send(request);
    auto answer = worker.readLine();
    auto t1 = std::chrono::steady_clock::now();
    if (!answer || answer->find("\"ok\":true") == std::string::npos) return 1;
    std::printf("worker %.4f\n", std::chrono::duration<double>(t1 - t0).count());
    std::fflush(stdout);
  }
  int errors = std::atoi(Narrow(argv[4]).c_str());
  double total = 0;
  double best = 1e9;
  // Answers to these version 2 requests are only required to arrive; their content is not checked,
  // so each sample is the worker's round trip without a transcription. Best starts at 1e9
  // microseconds so the first sample replaces it.
  for (int i = 0; i < errors; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    worker.send("{\"id\":\"e\",\"v\":2,\"op\":\"bench\"}\n");
    auto answer = worker.readLine();
    auto t1 = std::chrono::steady_clock::now();
    if (!answer) return 1;
    double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
    total += us;
    best = std::min(best, us);
  }
  // With zero error requests nothing is printed, which also keeps the mean from dividing by zero.
  if (errors > 0) std::printf("error_roundtrip_us %.1f %.1f\n", total / errors, best);
  return 0;
}
