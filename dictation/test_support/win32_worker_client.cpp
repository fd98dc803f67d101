/*
 * Starts the worker with standard input, output and error on anonymous pipes and exchanges lines
 * with it. Two reader threads append what the worker writes to out_ and err_ under mu_ and signal
 * cv_. readLine waits on cv_ and moves outConsumed_ past each line it returns. closeInput gives
 * the worker end of input, and wait joins the readers once the process has exited, so allOutput
 * and errors then hold everything it wrote.
 */
#include "win32_worker_client.h"

#include <stdexcept>
#include <vector>

#include "win32_text.h"

namespace varnel2::dictation::test_support {

std::wstring ProgramDirectory() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return buf.substr(0, buf.find_last_of(L"\\/"));
}

std::wstring Widen(const std::string& s) { return win32::widenReplacing(s); }

std::string Narrow(const std::wstring& w) { return win32::narrow(w); }

namespace {

void MakePipe(HANDLE& parentEnd, HANDLE& childEnd, bool childReads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) throw std::runtime_error("CreatePipe");
  parentEnd = childReads ? w : r;
  childEnd = childReads ? r : w;
  // Only the child's end stays inheritable, so the worker holds none of the parent's ends; an
  // inherited input write end would keep end of input from ever reaching the worker after
  // closeInput.
  SetHandleInformation(parentEnd, HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

WorkerProcess::WorkerProcess(Options options) {
  std::wstring exe =
      options.exe.empty() ? ProgramDirectory() + L"\\varnel-dictation.exe" : options.exe;
  HANDLE childIn = nullptr;
  HANDLE childOut = nullptr;
  HANDLE childErr = nullptr;
  MakePipe(stdinWrite_, childIn, true);
  MakePipe(stderrRead_, childErr, false);
  if (!options.stdoutClosed) MakePipe(stdoutRead_, childOut, false);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = childIn;
  si.hStdOutput = options.stdoutClosed ? nullptr : childOut;
  si.hStdError = childErr;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = L"\"" + exe + L"\"";
  if (CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                     nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
  }
  // The parent closes its copies of the child's ends whether or not the process started; while
  // they stayed open, the readers would never see end of file after the worker exits.
  CloseHandle(childIn);
  CloseHandle(childErr);
  if (childOut) CloseHandle(childOut);
  if (stdoutRead_) {
    outThread_ = std::thread([this] { drain(stdoutRead_, out_, outDone_); });
  } else {
    // With no output pipe, readLine returns none at once instead of waiting out its time-out.
    outDone_ = true;
  }
  errThread_ = std::thread([this] { drain(stderrRead_, err_, errDone_); });
}

WorkerProcess::~WorkerProcess() {
  // Closing input lets the worker exit on end of input; a worker still running after 30 seconds is
  // terminated with code 99, so the reader threads, which end only when its pipes close, can be
  // joined.
  closeInput();
  if (process_ && !wait(std::chrono::seconds(30))) TerminateProcess(process_, 99);
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
  if (stdoutRead_) CloseHandle(stdoutRead_);
  CloseHandle(stderrRead_);
  if (process_) CloseHandle(process_);
}

void WorkerProcess::drain(HANDLE pipe, std::string& sink, bool& done) {
  std::vector<char> buf(65536);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(pipe, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr) || got == 0)
      break;
    std::lock_guard<std::mutex> lock(mu_);
    sink.append(buf.data(), got);
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mu_);
  done = true;
  cv_.notify_all();
}

void WorkerProcess::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Writes at most 1 MiB per call and loops on partial writes; a failed or zero-byte write ends
    // the send without reporting it.
    DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
    DWORD written = 0;
    if (!WriteFile(stdinWrite_, bytes.data() + done, piece, &written, nullptr) || written == 0)
      return;
    done += written;
  }
}

std::optional<std::string> WorkerProcess::readLine(std::chrono::seconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  std::size_t lf = std::string::npos;
  bool ready = cv_.wait_for(lock, timeout, [&] {
    lf = out_.find('\n', outConsumed_);
    return lf != std::string::npos || outDone_;
  });
  // Returns none both on time-out and when output ended without a final line feed; such a partial
  // last line stays in out_ for allOutput.
  if (!ready || lf == std::string::npos) return std::nullopt;
  std::string line = out_.substr(outConsumed_, lf - outConsumed_);
  outConsumed_ = lf + 1;
  return line;
}

void WorkerProcess::closeInput() {
  if (stdinWrite_) CloseHandle(stdinWrite_);
  stdinWrite_ = nullptr;
}

std::optional<DWORD> WorkerProcess::wait(std::chrono::seconds timeout) {
  if (!process_) return std::nullopt;
  if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count() * 1000)) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  // Let the readers take the last bytes the worker wrote.
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
  return code;
}

std::string WorkerProcess::allOutput() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string WorkerProcess::errors() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

}  // namespace varnel2::dictation::test_support
