/*
 * Checks a message as JSON in one pass, cuts the body out of the same bytes, and builds outgoing
 * texts around such a body without parsing it again. ScanEnvelope drives a SAX Checker, which
 * copies type and to but notes just the position of the last top-level body; MemberValue then
 * walks the raw text to that position. The walking helpers check nothing themselves, so they may
 * run only after the parse has succeeded. StampEnvelope and UndeliverableBody paste the body in as
 * it is and quote the other fields.
 */
#include "relay/raw_envelope.hpp"

#include <cstdint>
#include <optional>

namespace vumo::relay {
namespace {

// kOther is also the state before any top-level key, so the elements of a top-level array pass as
// ignored members until ScanEnvelope refuses the array.
enum class Slot { kOther, kType, kTo, kFrom, kBody };

// Checks the message with the same parser and the same depth rule as the
// devices' reader (a value, key or opening bracket deeper than max_depth
// fails), and takes the top-level members the relay reads.
class Checker {
 public:
  using V = json::Value;
  explicit Checker(int max_depth) : max_depth_(max_depth) {}

  // A null goes the way of a text, without a string, so a null type, to or from is accepted and
  // reads as empty.
  bool null() { return Text(nullptr); }
  bool boolean(bool) { return Scalar(); }
  bool number_integer(V::number_integer_t) { return Scalar(); }
  bool number_unsigned(V::number_unsigned_t) { return Scalar(); }
  bool number_float(V::number_float_t, const V::string_t&) { return Scalar(); }
  bool string(V::string_t& s) { return Text(&s); }
  bool binary(V::binary_t&) { return Scalar(); }
  bool start_object(std::size_t) {
    if (open_ == 0) object_ = true;
    return Open();
  }
  bool start_array(std::size_t) { return Open(); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(V::string_t& k) {
    if (!Deep(open_)) return false;
    if (open_ == 1) {
      member_ = k == "type"   ? Slot::kType
                : k == "to"   ? Slot::kTo
                : k == "from" ? Slot::kFrom
                : k == "body" ? Slot::kBody
                              : Slot::kOther;
      // A repeated body overwrites the number, so the last one wins: in
      // {"type":"x","body":1,"body":{"k":2}} it ends as 2. Unknown keys are counted too, because
      // MemberValue counts members the same way.
      if (member_ == Slot::kBody) body_index_ = index_;
      ++index_;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool too_deep() const { return too_deep_; }
  bool wrong_member() const { return wrong_member_; }
  bool object() const { return object_; }
  std::string type, to;
  // Which top-level member (counted from 0) is the last "body", if any.
  std::optional<std::size_t> body_index() const { return body_index_; }

 private:
  // Depth is the number of brackets already open. With max_depth 2, [[[]]] passes, as its third
  // bracket opens at depth 2, but [[[1]]] fails, as the 1 stands at depth 3.
  bool Deep(std::size_t depth) {
    if (depth > static_cast<std::size_t>(max_depth_)) {
      too_deep_ = true;
      return false;
    }
    return true;
  }
  bool Open() {
    if (!Deep(open_)) return false;
    // This must come before ++open_: a bracket met at depth 1 is itself the value of a top-level
    // member, and is refused for type, to and from.
    if (open_ == 1 && !TopValue(nullptr)) return false;
    ++open_;
    return true;
  }
  bool Close() {
    --open_;
    return true;
  }
  bool Scalar() {
    if (!Deep(open_)) return false;
    return open_ != 1 || TopValue(nullptr);
  }
  bool Text(const std::string* s) {
    if (!Deep(open_)) return false;
    return open_ != 1 || TopValue(s, true);
  }
  // A top-level value: type, to and from must be texts (or null).
  bool TopValue(const std::string* s, bool text_or_null = false) {
    switch (member_) {
      case Slot::kType:
      case Slot::kTo:
      case Slot::kFrom:
        if (!text_or_null) {
          wrong_member_ = true;
          return false;
        }
        // Assigned even for null, so a later null clears the text of an earlier duplicate.
        if (member_ == Slot::kType) type = s ? *s : std::string();
        if (member_ == Slot::kTo) to = s ? *s : std::string();
        return true;
      default:
        return true;
    }
  }

  int max_depth_;
  std::size_t open_ = 0;
  bool object_ = false;
  bool too_deep_ = false;
  bool wrong_member_ = false;
  Slot member_ = Slot::kOther;
  std::size_t index_ = 0;
  std::optional<std::size_t> body_index_;
};

// Walking text already checked as JSON, so every bracket and quote is
// balanced and each helper only has to find where a piece ends.
bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && Space(t[i])) ++i;
  return i;
}

// i at the opening quote; returns the index after the closing one.
std::size_t SkipString(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// Returns the index just after the value starting at i. Both bracket kinds share one depth count,
// which is enough because the parser has already matched them; strings are skipped whole, so a
// bracket inside one is not counted.
std::size_t SkipValue(std::string_view t, std::size_t i) {
  if (i >= t.size()) return i;
  char c = t[i];
  if (c == '"') return SkipString(t, i);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    while (i < t.size()) {
      c = t[i];
      if (c == '"') {
        i = SkipString(t, i);
        continue;
      }
      ++i;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i;
      }
    }
    return i;
  }
  while (i < t.size() && !Space(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

// The text of top-level member number `index` of a checked JSON object.
std::string_view MemberValue(std::string_view t, std::size_t index) {
  // For {"a":1,"body":[1, 2 ]} and index 1, the first round skips "a", its value and the comma;
  // the second returns [1, 2 ] with its inner spaces. An index past the last member gives an empty
  // view.
  std::size_t i = SkipSpace(t, 0) + 1;  // past '{'
  for (std::size_t n = 0;; ++n) {
    i = SkipSpace(t, i);
    if (i >= t.size() || t[i] == '}') return {};
    i = SkipString(t, i);
    i = SkipSpace(t, i) + 1;  // past ':'
    i = SkipSpace(t, i);
    std::size_t start = i;
    i = SkipValue(t, i);
    if (n == index) return t.substr(start, i - start);
    i = SkipSpace(t, i);
    if (i < t.size() && t[i] == ',') ++i;
  }
}

// A JSON text: short plain ones are quoted as they are.
void AppendQuoted(std::string& out, std::string_view s) {
  bool plain = true;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += s;
    out += '"';
  } else {
    out += json::Dump(json::Value(std::string(s)));
  }
}

}  // namespace

Result<RawEnvelope> ScanEnvelope(std::string_view text, std::size_t max_bytes, int max_depth) {
  // Measured before parsing, so an oversized message costs no parse.
  if (text.size() > max_bytes) return Error("json_too_large");
  Checker check(max_depth);
  bool ok = json::Value::sax_parse(text.begin(), text.end(), &check, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  // Asked before ok, since stopping for depth also makes sax_parse return false and would
  // otherwise be reported as json_invalid.
  if (check.too_deep()) return Error("json_too_deep");
  if (!ok) return Error("json_invalid", check.wrong_member() ? "envelope member of the wrong kind" : "");
  if (!check.object()) return Error("json_invalid", "not an object");
  RawEnvelope e;
  e.type = std::move(check.type);
  e.to = std::move(check.to);
  if (auto index = check.body_index()) {
    // The body is a view into text, so the caller must keep those bytes alive and unchanged while
    // using it; type and to are copies.
    e.body = MemberValue(text, *index);
    // Compares raw text, so the string "null", which still has its quotes here, is kept as a body.
    if (e.body == "null") e.body = {};
  }
  return e;
}

std::string StampEnvelope(std::string_view type, std::string_view from, std::string_view body) {
  std::string out;
  // The fixed keys, quotes and braces take 29 bytes at most, so 32 spare ones avoid a second
  // allocation unless a field needs escaping.
  out.reserve(body.size() + type.size() + from.size() + 32);
  out += "{\"type\":";
  AppendQuoted(out, type);
  if (!from.empty()) {
    out += ",\"from\":";
    AppendQuoted(out, from);
  }
  if (!body.empty()) {
    out += ",\"body\":";
    out += body;
  }
  out += '}';
  return out;
}

std::string UndeliverableBody(std::string_view type, std::string_view to, std::string_view body) {
  std::string out;
  out.reserve(body.size() + type.size() + to.size() + 32);
  out += "{\"type\":";
  AppendQuoted(out, type);
  // Written even when empty, unlike from in StampEnvelope.
  out += ",\"to\":";
  AppendQuoted(out, to);
  if (!body.empty()) {
    out += ",\"body\":";
    out += body;
  }
  out += '}';
  return out;
}

}  // namespace vumo::relay
