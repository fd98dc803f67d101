/*
 * Keeps the protocol answers apart from anything else the process writes. SetUpProtocolChannel
 * must run before any protocol line: it keeps a duplicate of the original standard output for
 * answers. It then points both the C runtime's descriptor 1 and the process's standard output
 * handle at standard error, or at NUL when there is none, so stray prints cannot reach the client.
 * RunRequestLoop then reads standard input in 64 KiB blocks through a LineFramer whose sink is the
 * request dispatcher.
 */
#include "win32_worker_io.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>

#include <cstdio>
#include <string>
#include <vector>

#include "line_framer.h"

namespace varnel2::dictation {

namespace {

HANDLE g_protocol = nullptr;
HANDLE g_diagnostic = nullptr;

bool IsUsable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

}  // namespace

HANDLE DiagnosticHandle() { return g_diagnostic; }

void WriteAll(HANDLE handle, const char* bytes, std::size_t length) {
  if (!IsUsable(handle)) return;
  constexpr std::size_t kChunk = 1048576;
  while (length > 0) {
    DWORD piece = static_cast<DWORD>(length < kChunk ? length : kChunk);
    DWORD written = 0;
    // A failed or zero-byte write drops the remaining bytes without reporting it.
    if (!WriteFile(handle, bytes, piece, &written, nullptr) || written == 0) return;
    bytes += written;
    length -= written;
  }
}

void WriteProtocolLine(std::string_view text) {
  std::string line;
  // The line and its line feed go out from one buffer, in a single write when it is up to 1 MiB.
  line.reserve(text.size() + 1);
  line.append(text);
  line += '\n';
  WriteAll(g_protocol, line.data(), line.size());
}

void WriteDiagnosticLine(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  WriteAll(g_diagnostic, line.data(), line.size());
}

bool SetUpProtocolChannel() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  g_diagnostic = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE dup = nullptr;
  if (!IsUsable(out) || !DuplicateHandle(GetCurrentProcess(), out, GetCurrentProcess(), &dup, 0,
                                         FALSE, DUPLICATE_SAME_ACCESS)) {
    DWORD err = GetLastError();
    WriteDiagnosticLine("varnel-dictation: cannot duplicate stdout (error " + std::to_string(err) +
                        "); exiting");
    return false;
  }
  g_protocol = dup;

  int replacement = -1;
  if (IsUsable(g_diagnostic) && _fileno(stderr) >= 0) {
    replacement = _fileno(stderr);
  } else {
    if (_wsopen_s(&replacement, L"NUL", _O_WRONLY, _SH_DENYNO, 0) != 0) replacement = -1;
  }
  // Flushing first sends bytes already buffered for stdout to the old target before descriptor 1
  // is redirected.
  std::fflush(stdout);
  if (replacement >= 0) _dup2(replacement, 1);

  HANDLE target = g_diagnostic;
  if (!IsUsable(target)) {
    target =
        CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  SetStdHandle(STD_OUTPUT_HANDLE, target);
  return true;
}

void RunRequestLoop(SpeechEngine& engine, WorkerOutput& out) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (!IsUsable(in)) return;
  RequestDispatcher dispatcher(engine, out);
  LineFramer framer;
  std::vector<char> buffer(65536);
  for (;;) {
    DWORD got = 0;
    // A Win32 pipe reports its end as a failed read (ERROR_BROKEN_PIPE), a pipe from a Linux
    // shell under Wine as a successful read of 0 bytes: both mean the client is gone.
    if (!ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) || got == 0)
      break;
    framer.feed(buffer.data(), got, dispatcher);
  }
  // finish delivers a last request that ended without a line feed.
  framer.finish(dispatcher);
}

}  // namespace varnel2::dictation
