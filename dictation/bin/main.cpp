// varnel-dictation: windowless speech-recognition worker driven over JSON lines on its
// standard input and output.
#include <windows.h>

#include <whisper.h>

#include "win32_compute_backends.h"
#include "win32_speech_engine.h"
#include "win32_worker_io.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace varnel2::dictation;
  if (!SetUpProtocolChannel()) return 3;
  whisper_log_set(OnLibraryLog, nullptr);
  ggml_log_set(OnLibraryLog, nullptr);
  LoadComputeBackends();
  WriteProtocolLine(R"({"v":1,"hello":true,"cpu":"ok"})");
  {
    RealSpeechEngine engine;  // frees the loaded model when input ends
    ChannelOutput out;
    RunRequestLoop(engine, out);
  }
  return 0;
}
