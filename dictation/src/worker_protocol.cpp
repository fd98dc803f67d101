/*
 * Turns one request line into exactly one response line. HandleRequestLine parses the line as a
 * JSON object and checks its id, v and op members. Dispatch then picks a handler, which calls the
 * SpeechEngine and writes through WorkerOutput. Every answer starts with ResponsePrefix and is
 * built as a whole string before one protocolLine call. Exceptions from parsing or handling are
 * caught in HandleRequestLine, and CountingOutput tells whether the handler had already answered,
 * so a request never gets two lines.
 */
#include "worker_protocol.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "speech_settings.h"

namespace varnel2::dictation {

// Non-finite values print as zero. The 512-byte buffer fits ordinary values; when snprintf reports
// a longer length, a string of n+1 bytes is filled and the terminator trimmed off. For example,
// 1e300 with 3 decimals needs 301 integer digits plus ".000", which is 305 characters.
std::string FormatFixed(double value, int decimals) {
  if (!std::isfinite(value)) value = 0;
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof buf)
    return std::string(buf, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');  // values near DBL_MAX
  std::snprintf(big.data(), big.size(), "%.*f", decimals, value);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

// Without an id (a line that did not parse or lacked a string id) the answer carries only "v". The
// id is escaped, so whatever bytes it holds stay a valid JSON string.
std::string ResponsePrefix(const std::string* id) {
  std::string s = "{\"v\":1";
  if (id) {
    s += ",\"id\":";
    AppendJsonString(s, *id);
  }
  return s;
}

void SendError(WorkerOutput& out, const std::string* id, std::string_view code) {
  std::string s = ResponsePrefix(id);
  s += ",\"ok\":false,\"code\":";
  AppendJsonString(s, code);
  s += '}';
  out.protocolLine(s);
}

namespace {

// `rest` must be empty or begin with a comma, since it follows "ok":true directly.
void SendOk(WorkerOutput& out, const std::string& id, std::string_view rest) {
  std::string s = ResponsePrefix(&id);
  s += ",\"ok\":true";
  s += rest;
  s += '}';
  out.protocolLine(s);
}

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Only these four ASCII bytes are trimmed, so " Hello there.\n" becomes "Hello there.".
std::string_view TrimRecognisedText(std::string_view text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && IsTrimmed(text[b])) ++b;
  while (e > b && IsTrimmed(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::string FormatTranscript(const std::string& id, std::size_t sampleCount,
                             const std::vector<RawSegment>& segments) {
  // noSpeech is the highest value over the segments, skipping NaN. With no segments it is 1. It is
  // then clamped into [0,1], so a reported 7.0 prints as 1.0000.
  double noSpeech = 0;
  for (const auto& seg : segments) {
    if (!std::isnan(seg.noSpeech)) noSpeech = std::max(noSpeech, static_cast<double>(seg.noSpeech));
  }
  if (segments.empty()) noSpeech = 1;
  noSpeech = std::clamp(noSpeech, 0.0, 1.0);

  // Audio length in milliseconds; multiplying before dividing keeps the precision. The test's
  // 80000 samples give the 5000 ms that a late segment is clipped to.
  const std::int64_t durationMs = static_cast<std::int64_t>(sampleCount) * 1000 / kSampleRate;
  std::string joined;
  std::string list;
  for (const auto& seg : segments) {
    // A segment without text counts as empty, both in the joined text and in its list entry.
    std::string_view text = seg.text ? std::string_view(*seg.text) : std::string_view();
    // The joined text uses the untrimmed segment texts and is trimmed only at its two ends, so
    // whitespace between segments survives inside it.
    joined += text;
    // Times are clamped to the audio: the library may report a last segment past its end.
    std::int64_t t0 = std::min(seg.t0 * 10, durationMs);
    std::int64_t t1 = std::max(std::min(seg.t1 * 10, durationMs), t0);
    if (!list.empty()) list += ',';
    list += "{\"t0\":" + std::to_string(t0) + ",\"t1\":" + std::to_string(t1) + ",\"text\":";
    AppendJsonString(list, TrimRecognisedText(text));
    list += '}';
  }
  // Fields come in this order: the whole text, noSpeech with four decimals, then the segment list.
  std::string rest = ",\"text\":";
  AppendJsonString(rest, TrimRecognisedText(joined));
  rest += ",\"noSpeech\":" + FormatFixed(noSpeech, 4) + ",\"segments\":[" + list + "]";
  std::string s = ResponsePrefix(&id);
  s += ",\"ok\":true";
  s += rest;
  s += '}';
  return s;
}

void HandleLoad(const std::string& id, const JsonValue& request, SpeechEngine& engine,
                WorkerOutput& out) {
  // The model path must be a string member; if it is missing or of another type, the answer is a
  // protocol error before the engine is called.
  const JsonValue* model = request.member("model");
  if (!model || model->kind != JsonValue::Kind::string) return SendError(out, &id, code::protocol);
  // A non-empty code from the engine is sent on unchanged as the failure code.
  std::string_view err = engine.load(model->text);
  if (!err.empty()) return SendError(out, &id, err);
  SendOk(out, id, "");
}

void HandleTranscribe(const std::string& id, const JsonValue& request, SpeechEngine& engine,
                      WorkerOutput& out) {
  const JsonValue* wav = request.member("wav");
  const JsonValue* prompt = request.member("prompt");
  if (!wav || wav->kind != JsonValue::Kind::string) return SendError(out, &id, code::protocol);
  // The prompt may be absent, null or a string. Absent and null both become the empty string,
  // which the engine takes as no prompt.
  if (prompt && prompt->kind != JsonValue::Kind::string && prompt->kind != JsonValue::Kind::null) {
    return SendError(out, &id, code::protocol);
  }
  // Static, so the reference below can bind to it in either branch without dangling.
  static const std::string kNoPrompt;
  const std::string& promptText =
      prompt && prompt->kind == JsonValue::Kind::string ? prompt->text : kNoPrompt;
  TranscribeOutcome r = engine.transcribe(wav->text, promptText);
  if (!r.error.empty()) return SendError(out, &id, r.error);
  out.protocolLine(FormatTranscript(id, r.sampleCount, r.segments));
}

void HandleBench(const std::string& id, SpeechEngine& engine, WorkerOutput& out) {
  BenchOutcome r = engine.bench();
  if (!r.error.empty()) return SendError(out, &id, r.error);
  // A failed run or a clock that did not advance gives no meaningful factor.
  if (!(r.seconds > 0) || !std::isfinite(r.seconds)) return SendError(out, &id, code::protocol);
  out.diagnosticLine("bench: 10 s of audio in " + FormatFixed(r.seconds, 3) + " s, threads " +
                     std::to_string(r.threads));
  SendOk(out, id, ",\"realtime\":" + FormatFixed(10.0 / r.seconds, 3));
}

namespace {

// The answer to a request that failed in a way no check foresaw (memory exhausted, an exception
// out of the speech library): the failure code its operation already has.
std::string_view UnforeseenFailureCode(std::string_view op) {
  if (op == "load") return code::modelBad;
  if (op == "transcribe") return code::badWav;
  return code::protocol;
}

// Counts the response lines a handler wrote, so that a failure after its answer adds no second.
class CountingOutput final : public WorkerOutput {
 public:
  // Only protocol lines are counted; diagnostic lines pass straight through.
  explicit CountingOutput(WorkerOutput& out) : out_(out) {}
  void protocolLine(std::string_view text) override {
    out_.protocolLine(text);
    ++lines_;
  }
  void diagnosticLine(std::string_view text) override { out_.diagnosticLine(text); }
  int lines() const { return lines_; }

 private:
  WorkerOutput& out_;
  int lines_ = 0;
};

// Whitespace is allowed around the value, but nothing else may follow it, and the top level must
// be an object.
std::optional<JsonValue> ParseRequest(std::string_view line) {
  std::size_t pos = 0;
  SkipJsonWhitespace(line, pos);
  std::optional<JsonValue> value = ParseJsonValue(line, pos, 0);
  if (value) SkipJsonWhitespace(line, pos);
  if (!value || pos != line.size() || value->kind != JsonValue::Kind::object) return std::nullopt;
  return value;
}

// An op with an unknown name gets a protocol error that carries the request's id.
void Dispatch(const std::string& id, std::string_view op, const JsonValue& request,
              SpeechEngine& engine, WorkerOutput& out) {
  if (op == "load") return HandleLoad(id, request, engine, out);
  if (op == "transcribe") return HandleTranscribe(id, request, engine, out);
  if (op == "bench") return HandleBench(id, engine, out);
  SendError(out, &id, code::protocol);
}

}  // namespace

// Building the answer string can throw when memory runs out. Since the function is noexcept, any
// exception escaping would end the process, so all of them are caught here.
void SendErrorIfPossible(WorkerOutput& out, const std::string* id, std::string_view code) noexcept {
  try {
    SendError(out, id, code);
  } catch (...) {
    // Not even the few bytes of the answer could be had; the worker still goes on.
  }
}

// Whatever fails inside one request ends that request only: the worker answers it and keeps its
// model for the next.
void HandleRequestLine(std::string_view line, SpeechEngine& engine, WorkerOutput& out) {
  // Checks run in order: the line must parse, then carry a string id, then v and op. Errors before
  // a string id is found carry no id; later errors echo it. v must equal the number 1, so 1.0 and
  // 1e0 also qualify.
  std::optional<JsonValue> value;
  try {
    value = ParseRequest(line);
  } catch (...) {
    value.reset();  // a line too large for the memory left is answered like a malformed one
  }
  if (!value) return SendErrorIfPossible(out, nullptr, code::protocol);
  const JsonValue* idValue = value->member("id");
  if (!idValue || idValue->kind != JsonValue::Kind::string)
    return SendErrorIfPossible(out, nullptr, code::protocol);
  const std::string& id = idValue->text;

  const JsonValue* v = value->member("v");
  const JsonValue* op = value->member("op");
  if (!v || v->kind != JsonValue::Kind::number || v->number != 1 || !op ||
      op->kind != JsonValue::Kind::string) {
    return SendErrorIfPossible(out, &id, code::protocol);
  }
  // Wrapping the output lets the catch below see whether the handler had already written its
  // answer before it threw.
  CountingOutput counted(out);
  try {
    Dispatch(id, op->text, *value, engine, counted);
  } catch (...) {
    // `value` is still alive here, so op->text can still choose the operation's failure code.
    if (counted.lines() == 0) SendErrorIfPossible(out, &id, UnforeseenFailureCode(op->text));
  }
}

}  // namespace varnel2::dictation
