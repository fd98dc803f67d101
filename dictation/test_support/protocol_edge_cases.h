// Request lines and the exact answers a worker without a loaded model gives; shared by the unit
// tests of the handler and the tests of the real process.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace varnel2::dictation::test_support {

// Each pair is a request line as the worker reads it and the exact reply line a worker with no
// model loaded must give. The expected replies show several rules: a version of 1.0 or 1e0 counts
// as 1, while "1" or 2 does not. A repeated "id" takes its last value. Nesting 32 levels deep
// under "x" is still parsed, but 33 is not.
inline std::vector<std::pair<std::string, std::string>> ProtocolEdgeCases() {
  // Reply when no id can be recovered: the id is absent, null or not a string, or the line is not
  // exactly one JSON object (trailing comma, raw tab in a string, an array, two objects).
  const std::string noId = R"({"v":1,"ok":false,"code":"protocol"})";
  const std::string protoA = R"({"v":1,"id":"a","ok":false,"code":"protocol"})";
  // Reply once a line passes every protocol check, so bench and transcribe fail only for lack of a
  // model.
  const std::string noModelA = R"({"v":1,"id":"a","ok":false,"code":"no_model"})";
  return {
      {R"({"id":"a","v":1,"op":"load"})", protoA},
      {R"({"id":7,"v":1,"op":"bench"})", noId},
      {R"({"id":"a","v":2,"op":"bench"})", protoA},
      {R"({"id":"a","v":"1","op":"bench"})", protoA},
      {R"({"id":"a","v":1.0,"op":"bench"})", noModelA},
      {R"({"id":"a","v":1e0,"op":"bench"})", noModelA},
      {R"({"id":"a","id":"b","v":1,"op":"x"})", R"({"v":1,"id":"b","ok":false,"code":"protocol"})"},
      {R"({"id":"a","v":1,"op":"bench",})", noId},
      {"{\"id\":\"a\t\",\"v\":1,\"op\":\"bench\"}", noId},
      {"[1,2]", noId},
      {R"({"id":"a","v":1,"op":"bench"}{"id":"b","v":1,"op":"bench"})", noId},
      {"{}", noId},
      {R"({"v":1,"op":"bench"})", noId},
      {R"({"id":null,"v":1,"op":"bench"})", noId},
      {R"({"id":"a","op":"bench"})", protoA},
      {R"({"id":"a","v":1})", protoA},
      {R"({"id":"a","v":1,"op":"Bench"})", protoA},
      {R"({"id":"a","v":1,"op":7})", protoA},
      {R"({"id":"a","v":1,"op":"transcribe"})", protoA},
      {R"({"id":"a","v":1,"op":"transcribe","wav":"x.wav","prompt":3})", protoA},
      {R"({"id":"a","v":1,"op":"transcribe","wav":"x.wav","prompt":null})", noModelA},
      {R"({"id":"a","v":1,"op":"load","model":null})", protoA},
      {R"({"id":"","v":1,"op":"bench"})", R"({"v":1,"id":"","ok":false,"code":"no_model"})"},
      {" \t{\"id\":\"a\",\"v\":1,\"op\":\"bench\"} \t", noModelA},
      {R"({"id":"a","v":1,"op":"bench","x":)" + std::string(32, '[') + std::string(32, ']') + "}",
       noModelA},
      {R"({"id":"a","v":1,"op":"bench","x":)" + std::string(33, '[') + std::string(33, ']') + "}",
       noId},
      {R"({"id":"\u00e9\/","v":1,"op":"x"})",
       "{\"v\":1,\"id\":\"\xC3\xA9/\",\"ok\":false,\"code\":\"protocol\"}"},
      {"{\"id\":\"a\xFF"
       "b\",\"v\":1,\"op\":\"x\"}",
       "{\"v\":1,\"id\":\"a\xEF\xBF\xBD"
       "b\",\"ok\":false,\"code\":\"protocol\"}"},
      {R"({"id":"a\u0000","v":1,"op":"x"})",
       R"({"v":1,"id":"a\u0000","ok":false,"code":"protocol"})"},
  };
}

}  // namespace varnel2::dictation::test_support
