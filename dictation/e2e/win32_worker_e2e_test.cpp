// The worker as a real process under its client's conditions: pipes, the generated model, WAV
// files on disk. Recognition text is meaningless with the random-weight model; what is checked
// is the protocol, the channels and the operations' outcomes.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "protocol_edge_cases.h"
#include "wav_builder.h"
#include "win32_worker_client.h"
#include "worker_json.h"

namespace varnel2::dictation::test_support {
namespace {

// The first line every worker writes, the same one its main sends; WorkerTest::SetUp consumes it,
// so reads in the tests see only answers.
const std::string kGreeting = R"({"v":1,"hello":true,"cpu":"ok"})";

// Empty when the variable is unset; LoadTranscribeAndBenchWithTheGeneratedModel stops with a
// message in that case.
std::string FixtureDir() {
  const char* dir = std::getenv("VARNEL_DICTATION_FIXTURES");
  return dir ? dir : "";
}

// The Linux fixture folder as a Windows path (Wine maps / to Z:).
std::string WinPath(const std::string& linuxPath) {
  // For example, /tmp/fx/test-model.bin becomes Z:\tmp\fx\test-model.bin.
  std::string p = "Z:" + linuxPath;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

std::string Quote(const std::string& s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

// Builds one request line ending in LF; Request("b1", "bench") gives
// {"id":"b1","v":1,"op":"bench"}. extra must begin with a comma, and op goes in unescaped.
std::string Request(const std::string& id, const std::string& op, const std::string& extra = "") {
  return R"({"id":)" + Quote(id) + R"(,"v":1,"op":")" + op + "\"" + extra + "}\n";
}

// Uses one folder per test process, so parallel runs do not share files; a CreateDirectoryW
// failure because the folder already exists is ignored, so every call returns the same folder.
std::string TempDir() {
  wchar_t buf[MAX_PATH];
  GetTempPathW(MAX_PATH, buf);
  std::wstring dir =
      std::wstring(buf) + L"varnel-dictation-e2e-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(dir.c_str(), nullptr);
  return Narrow(dir);
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  // Binary mode writes the bytes exactly as given, with no line-ending translation, which WAV
  // contents need.
  std::ofstream f(std::filesystem::path(Widen(path)), std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // gtest builds a new fixture, and so a new worker, for each test, and SetUp takes the greeting
    // before the test runs.
    ASSERT_TRUE(worker.started());
    auto first = worker.readLine();
    ASSERT_TRUE(first);
    ASSERT_EQ(*first, kGreeting);
  }
  std::string Ask(const std::string& request) {
    worker.send(request);
    auto line = worker.readLine();
    // A missing answer becomes a string that fails the comparison readably instead of
    // dereferencing an empty optional.
    return line ? *line : "<no answer>";
  }
  // Every byte on the protocol channel is a greeting or a response line.
  void ExpectCleanProtocolChannel() {
    // allOutput holds everything written so far, including lines already read, as the greeting
    // check in the exit test shows.
    std::string all = worker.allOutput();
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t lf = all.find('\n', start);
      ASSERT_NE(lf, std::string::npos) << "unterminated protocol output";
      std::string line = all.substr(start, lf - start);
      EXPECT_EQ(line.rfind("{\"v\":1,", 0), 0u) << line;
      std::size_t pos = 0;
      auto v = ParseJsonValue(line, pos, 0);
      EXPECT_TRUE(v && pos == line.size()) << line;
      start = lf + 1;
    }
  }
  WorkerProcess worker;
};

TEST_F(WorkerTest, GreetingThenDiagnosticsOnStandardErrorAndCleanExit) {
  // Closing input with nothing sent must end the worker with code 0, with only the greeting on
  // standard output and its device lines on standard error.
  worker.closeInput();
  auto code = worker.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0u);
  EXPECT_EQ(worker.allOutput(), kGreeting + "\n");
  std::string err = worker.errors();
  EXPECT_NE(err.find("backend device: CPU - "), std::string::npos) << err;
  EXPECT_NE(err.find("system: "), std::string::npos) << err;
}

TEST_F(WorkerTest, EdgeCaseLinesGetTheirExactAnswers) {
  auto cases = ProtocolEdgeCases();
  // A transcribe naming a file that does not exist still answers no_model while no model is
  // loaded.
  cases.emplace_back(R"({"id":"a","v":1,"op":"transcribe","wav":"C:\\none.wav"})",
                     R"({"v":1,"id":"a","ok":false,"code":"no_model"})");
  // Pipelined, with CR LF endings and empty lines between: one answer per request, in order.
  std::string batch;
  // After each request come CR LF, an empty line and a lone CR LF; the framer strips a trailing CR
  // and ignores empty lines, so none of these adds an answer.
  for (const auto& c : cases) batch += c.first + "\r\n\n\r\n";
  worker.send(batch);
  for (const auto& c : cases) {
    auto line = worker.readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, c.second) << c.first;
  }
  // The last request without a line feed is still answered when input ends.
  worker.send(R"({"id":"last","v":1,"op":"bench"})");
  worker.closeInput();
  EXPECT_EQ(worker.readLine(), R"({"v":1,"id":"last","ok":false,"code":"no_model"})");
  EXPECT_EQ(worker.wait(), 0u);
  EXPECT_EQ(worker.readLine(), std::nullopt);
}

TEST_F(WorkerTest, LineLengthLimit) {
  // Builds a bench request exactly total bytes long by filling the pad member with p characters.
  auto padded = [](const std::string& id, std::size_t total) {
    std::string head = R"({"id":")" + id + R"(","v":1,"op":"bench","pad":")";
    std::string tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'p') + tail;
  };
  // This is the longest line accepted: padded to this length a request is answered, while one byte
  // more gives protocol.
  const std::size_t kMax = 4194304;
  worker.send(padded("max", kMax) + "\n");
  EXPECT_EQ(worker.readLine(), R"({"v":1,"id":"max","ok":false,"code":"no_model"})");
  // The trailing CR is stripped before the length check, so kMax bytes plus a CR are still
  // accepted.
  worker.send(padded("maxcr", kMax) + "\r\n");
  EXPECT_EQ(worker.readLine(), R"({"v":1,"id":"maxcr","ok":false,"code":"no_model"})");
  // A line one byte over gets a protocol answer with no id, and the request right after it in the
  // same write is still answered, so framing resumes at the next LF.
  worker.send(padded("over", kMax + 1) + "\n" + Request("next", "bench"));
  EXPECT_EQ(worker.readLine(), R"({"v":1,"ok":false,"code":"protocol"})");
  EXPECT_EQ(worker.readLine(), R"({"v":1,"id":"next","ok":false,"code":"no_model"})");
  // Three times the limit before any LF still yields a single protocol answer.
  worker.send(std::string(3 * kMax, 'z') + "\n" + Request("after", "bench"));
  EXPECT_EQ(worker.readLine(), R"({"v":1,"ok":false,"code":"protocol"})");
  EXPECT_EQ(worker.readLine(), R"({"v":1,"id":"after","ok":false,"code":"no_model"})");
}

TEST_F(WorkerTest, LoadTranscribeAndBenchWithTheGeneratedModel) {
  const std::string fx = FixtureDir();
  ASSERT_FALSE(fx.empty()) << "VARNEL_DICTATION_FIXTURES not set";
  const std::string model = WinPath(fx + "/test-model.bin");
  const std::string speech = WinPath(fx + "/speech16.wav");
  const std::string tmp = TempDir();
  const std::string textFile = tmp + "\\not-a-model.txt";
  WriteFileBytes(textFile, "this is not a speech model\n");
  // ok and err build the exact answers expected; model_ and wav_ build the extra member text that
  // Request needs, leading comma included.
  auto ok = [](const std::string& id) { return R"({"v":1,"id":")" + id + R"(","ok":true})"; };
  auto err = [](const std::string& id, const std::string& code) {
    return R"({"v":1,"id":")" + id + R"(","ok":false,"code":")" + code + "\"}";
  };
  auto model_ = [](const std::string& p) { return ",\"model\":" + Quote(p); };
  auto wav_ = [](const std::string& p) { return ",\"wav\":" + Quote(p); };

  EXPECT_EQ(Ask(Request("t0", "transcribe", wav_(speech))), err("t0", "no_model"));
  EXPECT_EQ(Ask(Request("l1", "load", model_(model))), ok("l1"));
  EXPECT_EQ(Ask(Request("l2", "load", model_(model))), ok("l2"));  // same path again replaces it
  // A file that exists but is not a model gives model_bad; a missing file, a folder, an empty
  // path, a path with a NUL and one that is not valid UTF-8 all give model_missing.
  EXPECT_EQ(Ask(Request("l3", "load", model_(textFile))), err("l3", "model_bad"));
  EXPECT_EQ(Ask(Request("l4", "load", model_(tmp + "\\missing.bin"))), err("l4", "model_missing"));
  EXPECT_EQ(Ask(Request("l5", "load", model_(tmp))), err("l5", "model_missing"));
  EXPECT_EQ(Ask(Request("l6", "load", model_(""))), err("l6", "model_missing"));
  EXPECT_EQ(Ask(Request("l7", "load", ",\"model\":\"a\\u0000b\"")), err("l7", "model_missing"));
  EXPECT_EQ(Ask(Request("l8", "load", ",\"model\":\"\xFF.bin\"")), err("l8", "model_missing"));

  // The earlier model still answers after the failed loads.
  std::string answer = Ask(Request("t1", "transcribe", wav_(speech)));
  // The answer must hold text, noSpeech as 0 or 1 with four decimals, and at least one segment
  // with integer t0 and t1; the recognised words themselves are not checked.
  std::regex shape(R"(\{"v":1,"id":"t1","ok":true,"text":"([^"\\]|\\.)*","noSpeech":[01]\.\d{4},)"
                   R"("segments":\[(\{"t0":\d+,"t1":\d+,"text":"([^"\\]|\\.)*"\},?)+\]\})");
  EXPECT_TRUE(std::regex_match(answer, shape)) << answer;

  std::string bench = Ask(Request("b1", "bench"));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      bench, m, std::regex(R"(\{"v":1,"id":"b1","ok":true,"realtime":(\d+\.\d{3})\})")))
      << bench;
  EXPECT_GT(std::stod(m[1]), 0.0);

  worker.closeInput();
  EXPECT_EQ(worker.wait(std::chrono::seconds(120)), 0u);
  std::string errText = worker.errors();
  // Bench also leaves a diagnostic line on standard error with the audio length, the time taken
  // and the thread count.
  EXPECT_TRUE(std::regex_search(
      errText, std::regex(R"(bench: 10 s of audio in \d+\.\d{3} s, threads \d+\n)")))
      << errText;
  // None of the requests above left stray text on standard output.
  ExpectCleanProtocolChannel();
}

TEST_F(WorkerTest, AModelFailingInRecognitionGivesBadWavAndTheWorkerCarriesOn) {
  const std::string fx = FixtureDir();
  auto load = [&](const char* id, const char* file) {
    return Ask(Request(id, "load", ",\"model\":" + Quote(WinPath(fx + "/" + file))));
  };
  const std::string transcribe = ",\"wav\":" + Quote(WinPath(fx + "/speech16.wav"));
  // This model's vocabulary lacks the blank token, which the decoder looks up.
  EXPECT_EQ(load("l1", "test-model-no-space.bin"), R"({"v":1,"id":"l1","ok":true})");
  // A recognition that fails inside the library is answered bad_wav and does not end the worker.
  EXPECT_EQ(Ask(Request("t1", "transcribe", transcribe)),
            R"({"v":1,"id":"t1","ok":false,"code":"bad_wav"})");
  // With this model loaded bench gives protocol; loading the good model still works afterwards,
  // and an unknown op is answered with its id.
  EXPECT_EQ(Ask(Request("b1", "bench")), R"({"v":1,"id":"b1","ok":false,"code":"protocol"})");
  EXPECT_EQ(load("l2", "test-model.bin"), R"({"v":1,"id":"l2","ok":true})");
  EXPECT_EQ(Ask(Request("x", "x")), R"({"v":1,"id":"x","ok":false,"code":"protocol"})");
}

TEST_F(WorkerTest, RecordingsAcceptedAndRefusedAsFiles) {
  const std::string fx = FixtureDir();
  ASSERT_EQ(Ask(Request("l", "load", ",\"model\":" + Quote(WinPath(fx + "/test-model.bin")))),
            R"({"v":1,"id":"l","ok":true})");
  const std::string tmp = TempDir();
  // Starts from an 800-sample layout and applies one edit, so each case differs from the default
  // in a single respect; blockAlign changes along with channels or bits to keep the rest
  // consistent.
  auto layout = [](auto edit) {
    WavLayout w;
    w.samples = Pcm16(800);  // 50 ms keeps each recognition run short
    edit(w);
    return BuildWav(w);
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool accepted;
  };
  // Refused cases: another rate, two channels, 8 or 24 bits, format tag 3 (IEEE float), a data
  // chunk before fmt, a single data byte, and a file cut to 11 bytes.
  const Case cases[] = {
      {"44k", layout([](WavLayout& w) { w.rate = 44100; }), false},
      {"stereo", layout([](WavLayout& w) {
         w.channels = 2;
         w.blockAlign = 4;
       }),
       false},
      {"8bit", layout([](WavLayout& w) {
         w.bits = 8;
         w.blockAlign = 1;
       }),
       false},
      {"24bit", layout([](WavLayout& w) {
         w.bits = 24;
         w.blockAlign = 3;
       }),
       false},
      {"float", layout([](WavLayout& w) {
         w.tag = 3;
         w.bits = 32;
         w.blockAlign = 4;
       }),
       false},
      {"data-first", layout([](WavLayout& w) { w.dataBeforeFmt = true; }), false},
      {"one-byte", layout([](WavLayout& w) { w.samples = {1}; }), false},
      {"eleven", BuildWav(WavLayout{}).substr(0, 11), false},
      {"extensible", layout([](WavLayout& w) {
         w.tag = 0xFFFE;
         w.fmtSize = 40;
       }),
       true},
      {"list-chunks", layout([](WavLayout& w) { w.listBeforeFmt = w.listAfterFmt = true; }), true},
      {"huge-size", layout([](WavLayout& w) {
         w.declaredDataSize = 0xFFFFFFFF;
         w.samples.push_back(3);
       }),
       true},
      {"two-bytes", layout([](WavLayout& w) {
         w.samples = {1, 0};
       }),
       true},
  };
  for (const auto& c : cases) {
    std::string path = tmp + "\\" + c.name + ".wav";
    WriteFileBytes(path, c.bytes);
    std::string answer =
        Ask(Request(c.name, "transcribe", ",\"wav\":" + Quote(path) + R"(,"prompt":"")"));
    if (c.accepted) {
      // Accepted answers are checked only up to the text member, because this model's text is
      // meaningless.
      EXPECT_EQ(
          answer.rfind(R"({"v":1,"id":")" + std::string(c.name) + R"(","ok":true,"text":)", 0), 0u)
          << answer;
    } else {
      EXPECT_EQ(answer,
                R"({"v":1,"id":")" + std::string(c.name) + R"(","ok":false,"code":"bad_wav"})");
    }
  }
  EXPECT_EQ(Ask(Request("dir", "transcribe", ",\"wav\":" + Quote(tmp))),
            R"({"v":1,"id":"dir","ok":false,"code":"bad_wav"})");
  EXPECT_EQ(Ask(Request("gone", "transcribe", ",\"wav\":" + Quote(tmp + "\\gone.wav"))),
            R"({"v":1,"id":"gone","ok":false,"code":"bad_wav"})");
  // Just over 256 MiB, made sparse-fast by extending the file.
  std::wstring huge = Widen(tmp + "\\huge.wav");
  HANDLE h = CreateFileW(huge.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::string head = layout([](WavLayout&) {});
  DWORD written = 0;
  WriteFile(h, head.data(), static_cast<DWORD>(head.size()), &written, nullptr);
  LARGE_INTEGER size;
  size.QuadPart = 268435457;
  SetFilePointerEx(h, size, nullptr, FILE_BEGIN);
  SetEndOfFile(h);
  CloseHandle(h);
  // A file past that size is refused as bad_wav even though its header describes a valid
  // recording.
  EXPECT_EQ(Ask(Request("huge", "transcribe", ",\"wav\":" + Quote(Narrow(huge)))),
            R"({"v":1,"id":"huge","ok":false,"code":"bad_wav"})");
  DeleteFileW(huge.c_str());
}

TEST(WorkerStartup, ClosedStandardOutputGivesExitCode3AndTheMessage) {
  WorkerProcess::Options o;
  // The worker starts with its standard output closed, so setting up the protocol channel fails
  // and main returns 3 after one message on standard error.
  o.stdoutClosed = true;
  WorkerProcess worker(o);
  ASSERT_TRUE(worker.started());
  auto code = worker.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3u);
  EXPECT_TRUE(std::regex_match(
      worker.errors(),
      std::regex(R"(varnel-dictation: cannot duplicate stdout \(error \d+\); exiting\n)")))
      << worker.errors();
}

TEST(WorkerStartup, InheritedBackendPathIsIgnored) {
  std::string empty = TempDir() + "\\no-backends-here";
  CreateDirectoryW(Widen(empty).c_str(), nullptr);
  // The variable is set only while the worker is created, so the child inherits it, and is cleared
  // afterwards so later processes do not; it names a DLL that does not exist in an empty folder.
  SetEnvironmentVariableW(L"GGML_BACKEND_PATH", Widen(empty + "\\ggml-cpu-x64.dll").c_str());
  WorkerProcess worker;
  SetEnvironmentVariableW(L"GGML_BACKEND_PATH", nullptr);
  EXPECT_EQ(worker.readLine(), kGreeting);
  worker.closeInput();
  EXPECT_EQ(worker.wait(), 0u);
  EXPECT_NE(worker.errors().find("backend device: CPU - "), std::string::npos) << worker.errors();
}

TEST(WorkerStartup, TextPrintedToStandardOutputStaysOffTheProtocolChannel) {
  WorkerProcess::Options o;
  // This probe writes to standard output through printf, iostream, the handle and descriptor 1,
  // and then once through WriteProtocolLine.
  o.exe = ProgramDirectory() + L"\\dictation_channel_probe.exe";
  WorkerProcess probe(o);
  ASSERT_TRUE(probe.started());
  probe.closeInput();
  EXPECT_EQ(probe.wait(), 0u);
  // Only the protocol line reaches the pipe read as standard output; the other four texts must
  // turn up on standard error.
  EXPECT_EQ(probe.allOutput(), "protocol line\n");
  std::string err = probe.errors();
  for (const char* text : {"printf text", "stream text", "handle text", "descriptor text"}) {
    EXPECT_NE(err.find(text), std::string::npos) << text << " missing from: " << err;
  }
}

}  // namespace
}  // namespace varnel2::dictation::test_support
