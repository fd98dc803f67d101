// The worker's two output channels and its input loop. The protocol channel is a private
// duplicate of the inherited standard output; the process's own standard output (C runtime and
// handle) is pointed at standard error, so no other code can write onto the protocol channel.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string_view>

#include "worker_protocol.h"

namespace varnel2::dictation {

// Sets up both channels; false (after a message on standard error) when standard output is
// missing or cannot be duplicated.
bool SetUpProtocolChannel();
// Writes everything in pieces of at most 1 MiB; stops silently on a failed or empty write.
void WriteAll(HANDLE handle, const char* bytes, std::size_t length);
void WriteProtocolLine(std::string_view text);
void WriteDiagnosticLine(std::string_view text);
HANDLE DiagnosticHandle();

class ChannelOutput final : public WorkerOutput {
 public:
  void protocolLine(std::string_view text) override { WriteProtocolLine(text); }
  void diagnosticLine(std::string_view text) override { WriteDiagnosticLine(text); }
};

// Reads standard input in 64 KiB blocks until it ends (or fails), answering every line.
void RunRequestLoop(SpeechEngine& engine, WorkerOutput& out);

}  // namespace varnel2::dictation
