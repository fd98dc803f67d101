// The payload download that keeps what it received: it continues a partial file with
// "Range: bytes=N-" and If-Range, asks again for the rest after a cut connection (a few times, with
// pauses, within the run's total limit), and judges every answer with payload_resume before a byte
// of it is written. Its result says whether the partial file is worth keeping for the next run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/download_limits.h"
#include "net/update_http.h"

namespace varnel2::launcher {

// A partial payload file: bytes are added at its end.
class PartialPayload : public PayloadSink {
 public:
  // The bytes it holds; throws when that cannot be read.
  virtual std::int64_t size() = 0;
  // Empties it; throws on failure.
  virtual void restart() = 0;
};

// The partial file on disk, created when absent and kept when present.
class FilePartialPayload final : public PartialPayload {
 public:
  // Opens the UTF-8 path for adding at once; throws std::runtime_error when that fails.
  explicit FilePartialPayload(const std::string& path);
  void add(const std::uint8_t* data, std::size_t size) override;
  void close() override;
  std::int64_t size() override;
  void restart() override;

 private:
  void open(std::ios::openmode mode);
  std::filesystem::path path_;
  std::ofstream out_;
};

using PartialPayloadFactory =
    std::function<std::unique_ptr<PartialPayload>(const std::string& path)>;

struct ResumableDownload {
  std::string uri;
  std::int64_t sizeBytes = 0;
  // The validator the part's bytes came with; none when there is no part to continue.
  std::optional<std::string> validator;
  // Records the validator of the file whose bytes are about to be written from byte zero (none:
  // a file that cannot be resumed). Called before the first byte; throws when it cannot record.
  std::function<void(const std::optional<std::string>& validator)> bind;
  std::function<void(Millis)> pause;
};

struct ResumableResult {
  DownloadResult result;  // as downloadPayload's; bytesWritten counts this run's bytes
  bool keepPart = false;  // the part holds bytes a later run may continue
};

[[nodiscard]] ResumableResult downloadResumable(HttpTransport& transport,
                                                const ResumableDownload& download,
                                                PartialPayload& part, const RedirectGuard& guard,
                                                DownloadLimits limits = {});

}  // namespace varnel2::launcher
