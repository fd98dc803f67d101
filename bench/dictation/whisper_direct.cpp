// Baseline: the same recording, model and decode parameters as the worker, with whisper_full
// called directly and nothing around it. Prints one line per run: "direct <seconds>".
//   dictation_bench_direct MODEL WAV RUNS
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <ggml-backend.h>
#include <whisper.h>

#include "win32_speech_engine.h"
#include "win32_text.h"

namespace {
// Both whisper and ggml get this logger, so their log output is dropped and only the timing lines
// reach stdout.
void Quiet(ggml_log_level, const char*, void*) {}
std::string Utf8(const wchar_t* w) { return varnel2::win32::narrow(w); }
}  // namespace

extern "C" int wmain(int argc, wchar_t** argv) {
  // The arguments must be model, WAV and run count; any other count exits with 2 before anything
  // is loaded.
  if (argc != 4) return 2;
  whisper_log_set(Quiet, nullptr);
  ggml_log_set(Quiet, nullptr);
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring dir(exe);
  // The executable's path is cut at its last slash or backslash, so the ggml backends are loaded
  // from the executable's own folder.
  dir = dir.substr(0, dir.find_last_of(L"\\/"));
  ggml_backend_load_all_from_path(Utf8(dir.c_str()).c_str());

  whisper_context_params cp = whisper_context_default_params();
  cp.use_gpu = false;
  whisper_context* ctx = whisper_init_from_file_with_params(Utf8(argv[1]).c_str(), cp);
  auto samples = varnel2::dictation::ReadWav16kMono(Utf8(argv[2]));
  // A model that fails to load and a WAV that fails to read both end with 1.
  if (!ctx || !samples) return 1;
  // A run count that is not a number reads as 0, and nothing is printed.
  int runs = std::atoi(Utf8(argv[3]).c_str());
  for (int i = 0; i < runs; ++i) {
    whisper_full_params p = varnel2::dictation::DefaultDecodeParams();
    // Only whisper_full sits between the two clock reads; loading the model and reading the WAV
    // are not timed.
    auto t0 = std::chrono::steady_clock::now();
    int rc = whisper_full(ctx, p, samples->data(), static_cast<int>(samples->size()));
    auto t1 = std::chrono::steady_clock::now();
    if (rc != 0) return 1;
    std::printf("direct %.4f segments %d threads %d\n",
                std::chrono::duration<double>(t1 - t0).count(), whisper_full_n_segments(ctx),
                p.n_threads);
    // Each line is flushed as its run ends, so a reader on a pipe sees it without waiting for the
    // last run.
    std::fflush(stdout);
  }
  whisper_free(ctx);
  return 0;
}
