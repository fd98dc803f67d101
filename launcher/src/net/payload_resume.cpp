/*
 * Writes and reads the resume binding kept beside a partial payload, and judges whether a server's
 * answer to a resumed request may be appended to the part. planResume asks for the bytes after the
 * part only when the binding names the same payload; judgeResumeAnswer then checks status,
 * Content-Range and validator, and gives restart, discard or append.
 */
#include "net/payload_resume.h"

#include <charconv>

#include "base/launcher_json.h"
#include "trust/update_manifest.h"

namespace varnel2::launcher {

namespace {

constexpr std::int64_t kBindingSchema = 1;

// Only a quoted value counts, so a weak ETag such as W/"x" fails on its first character.
bool isEtagText(std::string_view text) {
  return text.size() >= 2 && text.front() == '"' && text.back() == '"';
}

std::optional<std::int64_t> decimal(std::string_view text) {
  // Eighteen digits always fit in int64, so from_chars cannot overflow; the end check refuses
  // "12a" and the sign check refuses "-5".
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

const std::string* nonEmptyString(const json::Value& root, std::string_view name) {
  const json::Value* member = root.member(name);
  const std::string* text = member ? member->asString() : nullptr;
  return text && !text->empty() ? text : nullptr;
}

}  // namespace

std::string writeResumeBinding(const ResumeBinding& binding) {
  return json::writeCompact(
      json::Value::object({{"schema", json::Value::integer(kBindingSchema)},
                           {"url", json::Value::string(binding.url)},
                           {"sha256", json::Value::string(binding.sha256)},
                           {"sizeBytes", json::Value::integer(binding.sizeBytes)},
                           {"validator", json::Value::string(binding.validator)}}));
}

std::optional<ResumeBinding> parseResumeBinding(std::string_view text) {
  if (text.size() > kMaxResumeBindingBytes) return std::nullopt;
  const std::optional<json::Value> root = json::parse(text);
  // Exactly five members: a document with an extra or unknown member is refused.
  if (!root || !root->asObject() || root->asObject()->size() != 5) return std::nullopt;
  const json::Value* schema = root->member("schema");
  const json::Value* size = root->member("sizeBytes");
  if (!schema || schema->asInteger() != kBindingSchema || !size) return std::nullopt;
  const std::optional<std::int64_t> bytes = size->asInteger();
  // Sizes run from 1 to kMaxPayloadBytes; zero, negative or larger are refused.
  if (!bytes || *bytes < 1 || *bytes > kMaxPayloadBytes) return std::nullopt;
  const std::string* url = nonEmptyString(*root, "url");
  const std::string* sha = nonEmptyString(*root, "sha256");
  const std::string* validator = nonEmptyString(*root, "validator");
  if (!url || !sha || !validator) return std::nullopt;
  return ResumeBinding{*url, *sha, *bytes, *validator};
}

std::optional<std::string> strongValidator(const std::optional<std::string>& etag,
                                           const std::optional<std::string>& lastModified) {
  // A weak ETag ("W/...") only promises equivalent content, not the same bytes.
  if (etag && isEtagText(*etag)) return *etag;
  // Used only when no strong ETag is given; an empty Last-Modified counts as absent.
  if (lastModified && !lastModified->empty()) return *lastModified;
  return std::nullopt;
}

ResumePlan planResume(const std::optional<ResumeBinding>& binding, std::int64_t partBytes,
                      std::string_view url, std::string_view sha256, std::int64_t sizeBytes) {
  // A part of zero bytes has nothing to resume, and one as large as the payload or larger cannot
  // take a tail; both give the empty plan. Size 1000 with part 400 asks from offset 400 with the
  // binding's validator.
  if (!binding || !binding->names(url, sha256, sizeBytes) || partBytes <= 0 ||
      partBytes >= sizeBytes)
    return {};
  return {partBytes, binding->validator};
}

std::optional<ContentRange> parseContentRange(std::string_view text) {
  constexpr std::string_view kUnit = "bytes ";
  // "bytes 400-999/1000" gives first 400, last 999 and total 1000; an unknown total "*" fails in
  // decimal().
  if (!text.starts_with(kUnit)) return std::nullopt;
  text.remove_prefix(kUnit.size());
  const std::size_t dash = text.find('-');
  const std::size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  const auto first = decimal(text.substr(0, dash));
  const auto last = decimal(text.substr(dash + 1, slash - dash - 1));
  const auto total = decimal(text.substr(slash + 1));
  // "bytes 5-3/10" and "bytes 0-10/10" are refused: first must not pass last, and last must lie
  // inside total.
  if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

ResumeJudgement judgeResumeAnswer(std::int64_t offset, const std::optional<std::string>& validator,
                                  const PayloadAnswerHead& answer, std::int64_t sizeBytes) {
  // A full body restarts the download whatever was asked for.
  if (answer.status == 200) return {ResumeVerdict::restart, std::nullopt};
  if (offset <= 0) return {};  // nothing was asked for but the whole file
  if (answer.status == 416) return {ResumeVerdict::discard, "resume:416"};
  if (answer.status != 206) return {};
  const ResumeJudgement misfit{ResumeVerdict::discard, "resume:range"};
  const std::optional<ContentRange> range =
      answer.contentRange ? parseContentRange(*answer.contentRange) : std::nullopt;
  // The range must run from the offset to the payload's last byte: offset 400 and size 1000 accept
  // only "bytes 400-999/1000".
  if (!range || range->first != offset || range->last != sizeBytes - 1 || range->total != sizeBytes)
    return misfit;
  // If-Range made the server compare already; an answer naming another file is refused anyway.
  if (validator) {
    // The validator's own form picks the header it is compared with; an answer without that header
    // passes this check.
    const bool byEtag = isEtagText(*validator);
    const std::optional<std::string>& named = byEtag ? answer.etag : answer.lastModified;
    if (named && *named != *validator) return misfit;
  }
  return {ResumeVerdict::append, std::nullopt};
}

}  // namespace varnel2::launcher
