/*
 * Downloads a payload into a partial file that survives across runs, continuing it with a byte
 * range when a validator ties the stored bytes to the remote file. FilePartialPayload keeps an
 * append-mode ofstream on the part's path: size flushes and then asks the filesystem, and restart
 * reopens the file with truncation. downloadResumable loops over attempts. Each attempt measures
 * the part, builds the request, lets judgeResumeAnswer choose to fail, discard, start again from
 * zero or continue, and then streams body chunks into the part under the stall and total limits.
 * Every failing exit goes through the fail lambda, which closes the part and reports whether it is
 * worth keeping.
 */
#include "net/resumable_download.h"

#include <algorithm>

#include "base/crash_point.h"
#include "net/payload_resume.h"

namespace varnel2::launcher {

FilePartialPayload::FilePartialPayload(const std::string& path)
    : path_(std::u8string(path.begin(), path.end())) {
  // Append mode keeps the bytes an earlier run left, and creates the file when it is absent.
  open(std::ios::binary | std::ios::out | std::ios::app);
}

void FilePartialPayload::open(std::ios::openmode mode) {
  out_.open(path_, mode);
  if (!out_.is_open()) throw std::runtime_error("cannot open the partial payload for writing");
}

void FilePartialPayload::add(const std::uint8_t* data, std::size_t size) {
  out_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out_) throw std::runtime_error("write to the partial payload failed");
}

void FilePartialPayload::close() {
  if (!out_.is_open()) return;
  out_.flush();
  // The flush result is taken before closing, so the file is closed even when the flush failed and
  // the error is still thrown afterwards.
  const bool flushed = static_cast<bool>(out_);
  out_.close();
  if (!flushed) throw std::runtime_error("flush of the partial payload failed");
}

std::int64_t FilePartialPayload::size() {
  // Flushing first makes the on-disk length include bytes still buffered in the stream.
  out_.flush();
  if (!out_) throw std::runtime_error("flush of the partial payload failed");
  return static_cast<std::int64_t>(std::filesystem::file_size(path_));
}

void FilePartialPayload::restart() {
  // Closing first lets the reopen with trunc empty the file; if that reopen throws, the stream
  // stays closed.
  out_.close();
  open(std::ios::binary | std::ios::out | std::ios::trunc);
}

namespace {

// Used on failure paths so that an error from close cannot replace the failure being reported.
void closeQuietly(PayloadSink& sink) noexcept {
  try {
    sink.close();
  } catch (...) {
  }
}

struct Failure {
  UpdateCode code;
  std::string detail;
};

}  // namespace

ResumableResult downloadResumable(HttpTransport& transport, const ResumableDownload& download,
                                  PartialPayload& part, const RedirectGuard& guard,
                                  DownloadLimits limits) {
  // One deadline spans every attempt and pause of this call.
  detail::Deadline deadline(limits.total);
  std::optional<std::string> validator = download.validator;
  // Each result's bytesWritten comes from this count, so bytes already in the part when the call
  // began are not counted.
  std::int64_t received = 0;  // this run's bytes
  // keep only asks to retain the part; it is kept only while a validator is held. After a discard
  // resets the validator, keep=true still gives keepPart false.
  const auto fail = [&](Failure failure, bool keep) {
    closeQuietly(part);
    return ResumableResult{DownloadResult::fail(failure.code, std::move(failure.detail), received),
                           keep && validator.has_value()};
  };
  const Failure ioWrite{UpdateCode::ioFailed, "io:write"};

  // Attempt 0 is the first request; a cut leads to another attempt only while attempt <
  // kDownloadRetries.
  for (std::size_t attempt = 0;; ++attempt) {
    std::int64_t have = 0;
    try {
      // Measured on every attempt, so the next Range starts after the bytes the previous attempt
      // wrote.
      have = part.size();
      // Bytes of unknown origin, or as many as the whole payload, are never continued.
      if (have > 0 && (!validator || have >= download.sizeBytes)) {
        part.restart();
        have = 0;
      }
    } catch (...) {
      // A part whose size cannot be read is never kept.
      return fail(ioWrite, false);
    }
    HttpHeaders request{{"Accept-Encoding", "identity"}, {"User-Agent", updaterUserAgent()}};
    if (have > 0) {
      request.emplace_back("Range", "bytes=" + std::to_string(have) + "-");
      // Per HTTP If-Range, a server whose file no longer matches this validator answers with the
      // whole file instead of the range.
      request.emplace_back("If-Range", *validator);
    }

    std::optional<Failure> cut;
    PayloadRequest asked = requestPayload(transport, download.uri, request, guard, deadline);
    if (!asked.exchange) {
      // A refused redirect ends the call at once, with no retry. Other request failures become a
      // cut and pass through the retry check below.
      if (asked.code == UpdateCode::redirectRefused) return fail({asked.code, asked.detail}, true);
      cut = Failure{asked.code, asked.detail};
    } else {
      HttpExchange& exchange = *asked.exchange;
      // The validator is passed only when a range was asked for, so the answer to a fresh request
      // is judged as a whole-file answer.
      const ResumeJudgement judged = judgeResumeAnswer(
          have, have > 0 ? validator : std::nullopt,
          {exchange.statusCode, exchange.contentRange, exchange.etag, exchange.lastModified},
          download.sizeBytes);
      if (judged.verdict == ResumeVerdict::status) {
        // The body is read off, within the remaining time, before the failure is returned.
        _drain(exchange, deadline.remaining());
        return fail({UpdateCode::downloadFailed, "status=" + std::to_string(exchange.statusCode)},
                    true);
      }
      if (judged.verdict == ResumeVerdict::discard) {
        _drain(exchange, deadline.remaining());
        try {
          part.restart();
          validator.reset();
          // The record is cleared as well, so no stored validator still claims the emptied part.
          download.bind(std::nullopt);
        } catch (...) {
          return fail(ioWrite, false);
        }
        VARNEL2_CRASH_POINT("part-discarded");
        // The next attempt asks for the whole file.
        if (attempt < kDownloadRetries && !deadline.expired()) continue;
        return fail({UpdateCode::downloadFailed, *judged.detail}, false);
      }
      if (judged.verdict == ResumeVerdict::restart) {
        // Truncated before the new validator is recorded: a part never holds bytes of two files.
        try {
          if (have > 0) part.restart();
          have = 0;
          // May yield none; bind then records none, and a later cut ends the call without keeping
          // the part.
          validator = strongValidator(exchange.etag, exchange.lastModified);
          download.bind(validator);
        } catch (...) {
          exchange.abort();
          return fail(ioWrite, false);
        }
        VARNEL2_CRASH_POINT("download-bound");
      } else {
        VARNEL2_CRASH_POINT("resume-accepted");
      }
      [[maybe_unused]] const bool resumed = have > 0;

      while (!cut) {
        // Each read waits at most the stall limit, and never past the total deadline.
        BodyRead r = exchange.body->next(std::min(limits.stall, deadline.remaining()));
        switch (r.kind) {
          case BodyRead::Kind::data: {
            const auto n = static_cast<std::int64_t>(r.bytes.size());
            // Checked before any of the chunk is written. With sizeBytes 36 and have 30, a 7-byte
            // chunk gives "overshoot", and the part is not kept.
            if (have + n > download.sizeBytes) {
              exchange.abort();
              return fail({UpdateCode::sizeMismatch, "overshoot"}, false);
            }
            try {
              part.add(r.bytes.data(), r.bytes.size());
            } catch (...) {
              exchange.abort();
              return fail(ioWrite, false);
            }
            have += n;
            received += n;
            VARNEL2_CRASH_POINT(resumed ? "resume-partial" : "download-partial");
            // Running out of total time mid-body is treated as a cut; the bytes written so far
            // stay in the part.
            if (deadline.expired()) cut = Failure{UpdateCode::downloadFailed, "total"};
            break;
          }
          case BodyRead::Kind::end:
            // Success needs exactly sizeBytes. A shorter end is a cut, which may be continued.
            if (have == download.sizeBytes) {
              try {
                part.close();
              } catch (...) {
                return fail(ioWrite, false);
              }
              // keepPart is false because the part is now the complete payload.
              return {DownloadResult::success(received), false};
            }
            cut = Failure{UpdateCode::sizeMismatch, "short"};
            break;
          case BodyRead::Kind::error: cut = Failure{UpdateCode::downloadFailed, "stream"}; break;
          case BodyRead::Kind::timeout:
            cut = Failure{UpdateCode::downloadFailed, deadline.expired() ? "total" : "stall"};
            break;
        }
      }
      exchange.abort();
    }

    // A cut connection: the rest is asked for again after a pause, while retries and time last.
    if (!validator || attempt >= kDownloadRetries || deadline.expired()) return fail(*cut, true);
    if (download.pause)
      download.pause(std::min<Millis>(kDownloadRetryPauses[attempt], deadline.remaining()));
    // Checked again because the pause may have used up the remaining time.
    if (deadline.expired()) return fail(*cut, true);
  }
}

}  // namespace varnel2::launcher
