#include "win32_host_entry.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <io.h>
#include <iostream>

#include "engine_project.h"
#include "ui_engine.h"
#include "win32_host_window.h"
#include "win32_launcher_handoff.h"
#include "win32_text.h"

namespace varnel2::host {
namespace {

// An argument that is not valid UTF-16 reaches the engine as an empty text.
std::string ToUtf8OrEmpty(const wchar_t* text) {
  return win32::tryNarrow(text).value_or(std::string());
}

void ReopenOnConsole(FILE* stream, int fallbackFd) {
  if (!_wfreopen(L"CONOUT$", L"w", stream)) _dup2(_fileno(stdout), fallbackFd);
}

}  // namespace

std::vector<std::string> CollectCommandLineArguments() {
  std::vector<std::string> arguments;
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!argv) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(ToUtf8OrEmpty(argv[i]));
  LocalFree(argv);
  return arguments;
}

void OpenDebugConsole() {
  if (!AllocConsole()) return;
  ReopenOnConsole(stdout, 1);
  ReopenOnConsole(stderr, 2);
  std::ios::sync_with_stdio(true);
  ui_engine_resync_output_streams();
}

int RunHost() {
  if (!VerifyLauncherHandoff()) return 0;

  if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent()) OpenDebugConsole();
  // The host goes on either way, but only a successful call (S_OK or S_FALSE) may be balanced by
  // CoUninitialize: after RPC_E_CHANGED_MODE it would end another owner's initialisation.
  const bool comInitialised = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));

  EngineProject project;
  project.arguments = CollectCommandLineArguments();
  HostWindow window(std::move(project));
  if (!window.Open(kMainWindowTitle, kMainWindowOrigin, kMainWindowSize)) return 1;
  window.SetQuitWhenClosed(true);

  MSG message;
  // GetMessageW returns -1 on failure; looping on "non-zero" would spin forever on it.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (comInitialised) CoUninitialize();
  return 0;
}

}  // namespace varnel2::host
