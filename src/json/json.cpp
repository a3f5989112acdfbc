#include "json/json.hpp"

namespace vumo::json {
namespace {

struct TooDeep {};

}  // namespace

Result<Value> Parse(std::string_view text, std::size_t max_bytes, int max_depth) {
  if (text.size() > max_bytes) return Error("json_too_large");
  try {
    // The callback sees the depth of every value as it is parsed; throwing
    // stops the parser before a deep document can exhaust the stack.
    Value v = Value::parse(
        text.begin(), text.end(),
        [max_depth](int depth, Value::parse_event_t, Value&) {
          if (depth > max_depth) throw TooDeep{};
          return true;
        },
        /*allow_exceptions=*/true, /*ignore_comments=*/false);
    return v;
  } catch (const TooDeep&) {
    return Error("json_too_deep");
  } catch (const nlohmann::json::exception& e) {
    // The parser's message ends with the text it last read; that text may be
    // a key or a token from a file or a peer, and errors reach the log.
    std::string_view what = e.what();
    return Error("json_invalid", std::string(what.substr(0, what.find("; last read"))));
  }
}

Result<Value> ParseFile(std::string_view text) {
  try {
    // Returning false drops the value just read (or, on a start event, the
    // whole container being opened) from the result; the parser itself keeps
    // its own stack, so depth costs memory, not recursion.
    Value v = Value::parse(
        text.begin(), text.end(),
        [](int depth, Value::parse_event_t, Value&) { return depth <= kDefaultMaxDepth; },
        /*allow_exceptions=*/true, /*ignore_comments=*/false);
    return v;
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    return Error("json_invalid", std::string(what.substr(0, what.find("; last read"))));
  }
}

std::string Dump(const Value& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string DumpIndented(const Value& v) {
  return v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace detail {

std::string TypeName(const Value& v) {
  if (v.is_number_float()) return "float";
  if (v.is_number()) return "integer";
  return v.type_name();
}

Error TypeError(const std::string& path, std::string_view expected, const Value& got) {
  return Error("json_invalid", (path.empty() ? std::string("value") : path) + ": expected " +
                                   std::string(expected) + ", got " + TypeName(got));
}

}  // namespace detail
}  // namespace vumo::json

#include "crypto/encoding.hpp"

namespace vumo::json::detail {

std::string EncodeBytes(ByteView b) { return crypto::Base64Encode(b); }

Status DecodeBytes(const Value& v, const std::string& path, Bytes& out) {
  if (!v.is_string()) return TypeError(path, "base64 string", v);
  auto decoded = crypto::Base64Decode(v.get_ref<const std::string&>());
  if (!decoded)
    return Error("json_invalid", (path.empty() ? std::string("value") : path) + ": invalid base64");
  out = std::move(*decoded);
  return Ok();
}

}  // namespace vumo::json::detail
