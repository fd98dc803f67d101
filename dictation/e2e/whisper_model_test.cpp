// The generated test model against the real whisper library on the host: it loads through a
// loader like the worker's, runs a recognition over the benchmark audio, and the result formats
// into a well-formed answer line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <ggml-backend.h>
#include <whisper.h>

#include "speech_settings.h"
#include "worker_json.h"
#include "worker_protocol.h"

namespace varnel2::dictation {
namespace {

// Drops every library log message so the test output holds only results.
void Quiet(ggml_log_level, const char*, void*) {}

std::string Fixture(const char* name) {
  return std::string(VARNEL2_DICTATION_FIXTURES) + "/" + name;
}

whisper_context* LoadThroughLoader(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  // The read callback returns the byte count fread got, and the end callback also reports a read
  // error, so loading sees a failing file as the end of its input.
  whisper_model_loader loader{
      f, [](void* c, void* out, size_t n) { return std::fread(out, 1, n, static_cast<FILE*>(c)); },
      [](void* c) {
        return std::feof(static_cast<FILE*>(c)) != 0 || std::ferror(static_cast<FILE*>(c)) != 0;
      },
      [](void*) {}};
  whisper_context_params cp = whisper_context_default_params();
  cp.use_gpu = false;
  whisper_context* ctx = whisper_init_with_params(&loader, cp);
  std::fclose(f);
  return ctx;
}

class WhisperModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    whisper_log_set(Quiet, nullptr);
    ggml_log_set(Quiet, nullptr);
    // Backends come from the whisper build folder, once for the whole suite and before any context
    // is created.
    ggml_backend_load_all_from_path(VARNEL2_WHISPER_BIN_DIR);
  }
};

TEST_F(WhisperModel, GeneratedModelLoadsAndTranscribes) {
  whisper_context* ctx = LoadThroughLoader(Fixture("test-model.bin"));
  ASSERT_NE(ctx, nullptr);
  std::vector<float> audio = GenerateBenchAudio();
  audio.resize(2 * kSampleRate);  // two seconds keep the run short
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.n_threads = 1;
  p.no_context = true;
  p.language = "en";
  p.print_progress = false;
  ASSERT_EQ(whisper_full(ctx, p, audio.data(), static_cast<int>(audio.size())), 0);
  std::vector<RawSegment> segs;
  // Each segment is copied into the RawSegment form that FormatTranscript takes.
  for (int i = 0; i < whisper_full_n_segments(ctx); ++i) {
    RawSegment s;
    if (const char* t = whisper_full_get_segment_text(ctx, i)) s.text = t;
    s.t0 = whisper_full_get_segment_t0(ctx, i);
    s.t1 = whisper_full_get_segment_t1(ctx, i);
    s.noSpeech = whisper_full_get_segment_no_speech_prob(ctx, i);
    segs.push_back(std::move(s));
  }
  whisper_free(ctx);
  std::string line = FormatTranscript("n", audio.size(), segs);
  std::size_t pos = 0;
  auto v = ParseJsonValue(line, pos, 0);
  // pos equal to the line's length shows that the parser consumed the whole line with nothing
  // trailing.
  ASSERT_TRUE(v && pos == line.size()) << line;
  // The answer carries one JSON element per recognised segment.
  EXPECT_EQ(v->member("segments")->elements.size(), segs.size());
}

TEST_F(WhisperModel, TextFileIsRefused) {
  std::string path = ::testing::TempDir() + "/not-a-model.txt";
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fputs("not a model\n", f);
  std::fclose(f);
  // A plain text file must make loading fail with a null context rather than load as a model.
  EXPECT_EQ(LoadThroughLoader(path), nullptr);
}

}  // namespace
}  // namespace varnel2::dictation
