// Whether the bytes of an earlier, cut download may be continued, and what to make of the server's
// answer to a request for the rest. A partial payload is bound to the signed manifest it was
// fetched for (its URL, digest and size) and to the server's strong validator of the file; a part
// that fits neither the manifest nor the answer is thrown away, never appended to. Nothing here
// touches the disk or the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnel2::launcher {

// The binding, kept in its own small document beside the partial file in staging. The file is new
// beside the state documents, which older launchers parse strictly; their staging clean-up
// deletes it like any other staging entry.
inline constexpr std::string_view kResumeBindingName = "payload.resume.json";
inline constexpr std::size_t kMaxResumeBindingBytes = 4096;

struct ResumeBinding {
  std::string url;     // the manifest's payload URL
  std::string sha256;  // the manifest's digest, lower-case hexadecimal
  std::int64_t sizeBytes = 0;
  std::string validator;  // a strong ETag as sent ("\"...\""), else a Last-Modified date

  // Whether it was made for the manifest naming this payload.
  bool names(std::string_view payloadUrl, std::string_view payloadSha256,
             std::int64_t payloadBytes) const {
    return url == payloadUrl && sha256 == payloadSha256 && sizeBytes == payloadBytes;
  }

  friend bool operator==(const ResumeBinding&, const ResumeBinding&) = default;
};

// {"schema":1,"url":...,"sha256":...,"sizeBytes":...,"validator":...}
std::string writeResumeBinding(const ResumeBinding& binding);
// None for anything but such a document with a size within the payload limit and non-empty texts.
[[nodiscard]] std::optional<ResumeBinding> parseResumeBinding(std::string_view text);

// The validator a resumed request may send in If-Range: the ETag when it is strong, else the
// Last-Modified date; none when the server gave neither (such a download is not resumed).
[[nodiscard]] std::optional<std::string> strongValidator(
    const std::optional<std::string>& etag, const std::optional<std::string>& lastModified);

// Where a download of the manifest's payload starts.
struct ResumePlan {
  std::int64_t offset = 0;               // bytes of the part kept; 0 starts afresh
  std::optional<std::string> validator;  // sent in If-Range when offset > 0
};

// Continues the part only when its binding names this very manifest and its size lies strictly
// between 0 and the signed size (anything else is not a part this manifest can finish).
[[nodiscard]] ResumePlan planResume(const std::optional<ResumeBinding>& binding,
                                    std::int64_t partBytes, std::string_view url,
                                    std::string_view sha256, std::int64_t sizeBytes);

// "bytes <first>-<last>/<total>", nothing more (no "*", no spaces around the parts).
struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t total = 0;
};
[[nodiscard]] std::optional<ContentRange> parseContentRange(std::string_view text);

// What to do with the answer to a payload request.
enum class ResumeVerdict {
  append,   // a 206 that continues the part exactly where it ends
  restart,  // a 200: the whole file again, written from byte zero over the part
  discard,  // a 416 or a 206 that does not fit: the part is thrown away
  status,   // any other status: a failed request as without resume (the part stays)
};
struct ResumeJudgement {
  ResumeVerdict verdict = ResumeVerdict::status;
  std::optional<std::string> detail;  // discard: "resume:416" or "resume:range"
};

// What came back for a payload request.
struct PayloadAnswerHead {
  int status = 0;
  std::optional<std::string> contentRange;
  std::optional<std::string> etag;
  std::optional<std::string> lastModified;
};

// `offset` is what was asked for (0: no Range sent), `validator` what If-Range carried. A 206 must
// cover exactly the rest of the signed size, and name the same validator of that kind when it
// names one at all.
[[nodiscard]] ResumeJudgement judgeResumeAnswer(std::int64_t offset,
                                                const std::optional<std::string>& validator,
                                                const PayloadAnswerHead& answer,
                                                std::int64_t sizeBytes);

}  // namespace varnel2::launcher
