#include "json/json.hpp"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vumo::json {
namespace {

struct TooDeep {};

// Builds the value from the parser's events, with a cap on depth: a value
// or key inside more than `max_depth` open containers either stops the parse
// (TooDeep) or, with `skip`, is left out, and so is everything in it. The
// parser keeps its own stack, so depth costs memory, not recursion.
//
// The library's own readers cost the square of a container's size, which
// lets one envelope of small values hold its reader for minutes: the reader
// with a callback scans a container's members again after each object or
// array in it, and every key is looked up in a member list. Here the
// members are appended, and an object with many of them gets an index for
// its repeated keys (the last value of a key counts, as before).
class Builder {
 public:
  Builder(Value& root, int max_depth, bool skip, ParseWork* work)
      : root_(root), max_(max_depth), skip_(skip), work_(work) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool b) { return Put(b); }
  bool number_integer(Value::number_integer_t n) { return Put(n); }
  bool number_unsigned(Value::number_unsigned_t n) { return Put(n); }
  bool number_float(Value::number_float_t n, const Value::string_t&) { return Put(n); }
  bool string(Value::string_t& s) { return Put(std::move(s)); }
  bool binary(Value::binary_t& b) { return Put(Value::binary(std::move(b))); }
  bool start_object(std::size_t) { return Open(Value::object()); }
  bool start_array(std::size_t) { return Open(Value::array()); }
  bool key(Value::string_t& k) {
    if (!Beyond()) key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) { throw e; }

 private:
  // An open container and, once it has many members, where each key is.
  struct Open_ {
    Value* value;
    std::unordered_map<std::string, std::size_t> index;
  };
  static constexpr std::size_t kIndexFrom = 16;

  // Whether what comes next lies past the cap (and is skipped).
  bool Beyond() const {
    if (open_ <= max_) return false;
    if (!skip_) throw TooDeep{};
    return true;
  }

  bool Put(Value v) {
    if (!Beyond()) Place(std::move(v));
    return true;
  }

  bool Open(Value v) {
    const bool beyond = Beyond();
    ++open_;
    if (!beyond) stack_.push_back({Place(std::move(v)), {}});
    return true;
  }

  bool Close() {
    --open_;
    if (!Beyond()) stack_.pop_back();
    return true;
  }

  // Puts a value where the parser is: the whole document, the next element
  // of an array, or the member named by the last key. Nothing is added to a
  // container while one of its members is open, so the pointers on the
  // stack stay valid.
  Value* Place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Open_& top = stack_.back();
    if (top.value->is_array()) {
      auto& array = top.value->get_ref<Value::array_t&>();
      array.push_back(std::move(v));
      return &array.back();
    }
    auto& object = top.value->get_ref<Value::object_t&>();
    if (object.size() >= kIndexFrom && top.index.empty()) {
      for (std::size_t i = 0; i < object.size(); ++i) top.index.emplace((object.begin() + i)->first, i);
      Count(object.size());
    }
    if (top.index.empty()) {
      for (auto& member : object) {
        Count(1);
        if (member.first == key_) return &(member.second = std::move(v));
      }
    } else {
      Count(1);
      if (auto it = top.index.find(key_); it != top.index.end()) {
        return &((object.begin() + it->second)->second = std::move(v));
      }
      top.index.emplace(key_, object.size());
    }
    object.emplace_back(std::move(key_), std::move(v));
    return &object.back().second;
  }

  void Count(std::size_t n) {
    if (work_) work_->members_looked_at += n;
  }

  Value& root_;
  const int max_;
  const bool skip_;
  ParseWork* const work_;
  int open_ = 0;              // containers open around what comes next, skipped ones too
  std::vector<Open_> stack_;  // the open containers kept
  std::string key_;
};

// With `whole`, the text must hold one value and nothing else but white
// space; without, reading stops after the first value.
Value Read(std::string_view text, int max_depth, bool skip, bool whole = true, ParseWork* work = nullptr) {
  Value v;
  Builder builder(v, max_depth, skip, work);
  Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, /*strict=*/whole,
                   /*ignore_comments=*/false);
  return v;
}

// "json_invalid" with the parser's message, less the text it last read:
// that text may be a key or a token from a file or a peer, and errors
// reach the log.
Error InvalidError(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  return Error("json_invalid", std::string(what.substr(0, what.find("; last read"))));
}

}  // namespace

Result<Value> Parse(std::string_view text, std::size_t max_bytes, int max_depth) {
  if (text.size() > max_bytes) return Error("json_too_large");
  try {
    return Read(text, max_depth, /*skip=*/false);
  } catch (const TooDeep&) {
    return Error("json_too_deep");
  } catch (const nlohmann::json::exception& e) {
    return InvalidError(e);
  }
}

Result<Value> ParseFirst(std::string_view text, int max_depth, ParseWork* work) {
  try {
    return Read(text, max_depth, /*skip=*/false, /*whole=*/false, work);
  } catch (const TooDeep&) {
    return Error("json_too_deep");
  } catch (const nlohmann::json::exception& e) {
    return InvalidError(e);
  }
}

Result<Value> ParseFile(std::string_view text) {
  try {
    return Read(text, kDefaultMaxDepth, /*skip=*/true);
  } catch (const nlohmann::json::exception& e) {
    return InvalidError(e);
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
