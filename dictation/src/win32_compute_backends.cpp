#include "win32_compute_backends.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <ggml-backend.h>
#include <whisper.h>

#include "library_log.h"
#include "win32_text.h"
#include "win32_worker_io.h"

namespace varnel2::dictation {

namespace {
// Written only from library callbacks; a plain int as the callbacks take no lock.
int g_lastLogLevel = 0;
}  // namespace

void OnLibraryLog(ggml_log_level level, const char* text, void* /*userData*/) {
  if (LibraryLogPasses(static_cast<int>(level), g_lastLogLevel) && text) {
    WriteAll(DiagnosticHandle(), text, std::strlen(text));
  }
}

std::wstring WorkerDirectory() {
  std::wstring buf(260, L'\0');
  DWORD n = 0;
  for (;;) {
    n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n < buf.size()) break;
    buf.resize(buf.size() * 2);  // truncated: the result filled the whole buffer
  }
  buf.resize(n);
  std::size_t cut = buf.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : buf.substr(0, cut);
}

void LoadComputeBackends() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  SetDllDirectoryW(L"");
  // An inherited value must never decide which code the worker loads.
  _wputenv_s(L"GGML_BACKEND_PATH", L"");
  SetEnvironmentVariableW(L"GGML_BACKEND_PATH", nullptr);

  std::string dir = win32::narrow(WorkerDirectory());
  ggml_backend_load_all_from_path(dir.c_str());

  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    const char* name = ggml_backend_dev_name(dev);
    const char* desc = ggml_backend_dev_description(dev);
    WriteDiagnosticLine(std::string("backend device: ") + (name ? name : "") + " - " +
                        (desc ? desc : ""));
  }
  const char* info = whisper_print_system_info();
  WriteDiagnosticLine(std::string("system: ") + (info ? info : ""));
}

}  // namespace varnel2::dictation
