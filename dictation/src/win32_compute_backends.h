// Start-up of the speech libraries: their log callback, and the compute backends loaded only
// from the worker's own directory.
#pragma once

#include <string>

#include <ggml.h>

namespace varnel2::dictation {

// Installed into both libraries: warnings and errors (and their continuations) go to standard
// error unchanged, everything else is dropped.
void OnLibraryLog(ggml_log_level level, const char* text, void* userData);
// Directory of the running executable, empty when it cannot be found.
std::wstring WorkerDirectory();
// Locks down DLL search, drops GGML_BACKEND_PATH, loads the backends beside the worker and
// lists the devices and the system information on standard error.
void LoadComputeBackends();

}  // namespace varnel2::dictation
