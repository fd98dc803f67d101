/*
 * Connects the speech library to the worker's operations. Paths arrive as UTF-8 and are widened
 * before any file is opened. Recordings are read whole into memory and handed to ParseWav16kMono,
 * and models reach the library through loader callbacks over one FILE*. Exceptions thrown through
 * the library's C interface are caught around model loading and recognition and turned into error
 * codes. A new model replaces the loaded one only once the library has accepted it.
 */
#include "win32_speech_engine.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "speech_settings.h"
#include "wav_reader.h"
#include "win32_text.h"
#include "win32_unique_handle.h"

namespace varnel2::dictation {

std::optional<std::wstring> Utf8PathToWide(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return win32::tryWiden(text);
}

namespace {

// Directories are refused here, so a directory path is answered the same way as an absent file.
bool IsExistingFile(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

using FileHandle = win32::KernelHandle;

// The loader's user data: the model file, closed by whichever side finishes with it first.
struct ModelFile {
  FILE* file = nullptr;
};

// After the file is closed the callbacks read nothing and report end of file, so a library that
// reads on after closing gets no data.
size_t LoaderRead(void* ctx, void* output, size_t size) {
  auto* m = static_cast<ModelFile*>(ctx);
  return m->file ? std::fread(output, 1, size, m->file) : 0;
}
bool LoaderEof(void* ctx) {
  auto* m = static_cast<ModelFile*>(ctx);
  return !m->file || std::feof(m->file) || std::ferror(m->file);
}
// Nulling the pointer makes a second close a no-op, which load relies on when it closes after the
// library may already have done so.
void LoaderClose(void* ctx) {
  auto* m = static_cast<ModelFile*>(ctx);
  if (m->file) std::fclose(m->file);
  m->file = nullptr;
}

// whisper_full, with an exception thrown through the library's C interface (seen with a model
// whose vocabulary lacks tokens the decoder looks up) counted as a failed run instead of ending
// the worker.
int RunRecognition(whisper_context* ctx, const whisper_full_params& p,
                   const std::vector<float>& samples) {
  try {
    return whisper_full(ctx, p, samples.data(), static_cast<int>(samples.size()));
  } catch (...) {
    return -1;
  }
}

}  // namespace

std::optional<std::vector<float>> ReadWav16kMono(const std::string& path) {
  auto wide = Utf8PathToWide(path);
  if (!wide || !IsExistingFile(*wide)) return std::nullopt;
  FileHandle file(CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::nullopt;
  LARGE_INTEGER size;
  // The size limit is checked before the buffer is allocated, so at most 256 MiB is ever reserved.
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 ||
      !WavFileSizeAcceptable(static_cast<std::uint64_t>(size.QuadPart))) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size.QuadPart));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // ReadFile takes a DWORD count, so the file is read in pieces of at most 16 MiB.
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 16777216));
    DWORD got = 0;
    if (!ReadFile(file.get(), bytes.data() + done, want, &got, nullptr) || got == 0) break;
    done += got;
  }
  // A file that shrank while being read leaves done short and is refused.
  if (done != bytes.size()) return std::nullopt;
  return ParseWav16kMono(bytes.data(), bytes.size());
}

int DecodeThreadCount() { return ThreadCountFor(std::thread::hardware_concurrency()); }

whisper_full_params DefaultDecodeParams() {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.n_threads = DecodeThreadCount();
  p.translate = false;
  // no_context keeps one recording's text from conditioning the next.
  p.no_context = true;
  p.single_segment = false;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.language = "en";
  p.suppress_blank = true;
  p.initial_prompt = nullptr;
  return p;
}

RealSpeechEngine::~RealSpeechEngine() {
  if (model_) whisper_free(model_);
}

std::string_view RealSpeechEngine::load(const std::string& modelPath) {
  auto wide = Utf8PathToWide(modelPath);
  if (!wide || !IsExistingFile(*wide)) return code::modelMissing;
  ModelFile file;
  file.file = _wfopen(wide->c_str(), L"rb");
  if (!file.file) return code::modelMissing;

  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  whisper_model_loader loader{&file, LoaderRead, LoaderEof, LoaderClose};
  whisper_context* ctx = nullptr;
  // The library reports some defects of a model file by throwing through its C interface;
  // such a file is refused like any other it cannot use.
  try {
    ctx = whisper_init_with_params(&loader, cparams);
  } catch (...) {
    ctx = nullptr;
  }
  LoaderClose(&file);               // no-op when the library closed it already
  if (!ctx) return code::modelBad;  // the earlier model stays loaded
  if (model_) whisper_free(model_);
  model_ = ctx;
  return {};
}

TranscribeOutcome RealSpeechEngine::transcribe(const std::string& wavPath,
                                               const std::string& prompt) {
  TranscribeOutcome r;
  if (!model_) {
    r.error = code::noModel;
    return r;
  }
  auto samples = ReadWav16kMono(wavPath);
  if (!samples) {
    r.error = code::badWav;
    return r;
  }
  whisper_full_params p = DefaultDecodeParams();
  // The prompt string outlives the call, so its c_str stays valid throughout recognition.
  if (!prompt.empty()) p.initial_prompt = prompt.c_str();
  // A failed run is answered as bad_wav, the same as an unreadable recording.
  if (RunRecognition(model_, p, *samples) != 0) {
    r.error = code::badWav;
    return r;
  }
  r.sampleCount = samples->size();
  // Segments are read back from the context, which holds the results of this last run.
  int n = whisper_full_n_segments(model_);
  for (int i = 0; i < n; ++i) {
    RawSegment seg;
    if (const char* text = whisper_full_get_segment_text(model_, i)) seg.text = text;
    seg.t0 = whisper_full_get_segment_t0(model_, i);
    seg.t1 = whisper_full_get_segment_t1(model_, i);
    seg.noSpeech = whisper_full_get_segment_no_speech_prob(model_, i);
    r.segments.push_back(std::move(seg));
  }
  return r;
}

BenchOutcome RealSpeechEngine::bench() {
  BenchOutcome r;
  if (!model_) {
    r.error = code::noModel;
    return r;
  }
  std::vector<float> audio = GenerateBenchAudio();
  whisper_full_params p = DefaultDecodeParams();
  // The thread count reported is the one the run used, taken from the same parameters.
  r.threads = p.n_threads;
  // Timing covers recognition only; the audio is generated before the clock starts.
  auto start = std::chrono::steady_clock::now();
  int rc = RunRecognition(model_, p, audio);
  auto end = std::chrono::steady_clock::now();
  if (rc != 0) {
    r.error = code::protocol;
    return r;
  }
  r.seconds = std::chrono::duration<double>(end - start).count();
  return r;
}

}  // namespace varnel2::dictation
