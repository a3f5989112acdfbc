#pragma once
// JSON conventions of the program, and a small field-descriptor helper so
// that each record lists its fields once and is never serialised by hand.
//
// A record declares its fields, in the order they are written, with
//   VUMO_JSON_FIELDS(Card, F("id", &Card::id), F("name", &Card::name), ...)
// after its definition (in the record's namespace). Then ToJson(card),
// FromJson(value, card), EncodeCompact(card) and Decode<Card>(text) work.
//
// Writing: keys in the listed order; a field marked kOmitEmpty is left out
// when it is false, 0, an empty text, an empty list or map, an absent
// optional or null raw JSON (Value); an empty list or map is written as null unless marked
// kEmptyArray (then [] or {}); an absent optional without kOmitEmpty is written as null; bytes
// are standard base64 with padding; invalid UTF-8 in texts is replaced by
// U+FFFD when serialised (Linux file names are arbitrary bytes).
//
// Reading: unknown keys are ignored; a missing key or null leaves the field
// unchanged; a value of the wrong JSON type is an error ("json_invalid" with
// the field's path as detail), and an integer field holding a float or a
// string is an error, never a truncation.
//
// Two further shapes:
// - Tri<T> keeps apart a missing key, an explicit null and a value (even an
//   empty one), for readers to whom "absent" and "present but empty" differ.
// - Inline(&R::member) writes and reads the fields of a nested record at the
//   same level as the enclosing record's own fields (a flat record that
//   extends another one).

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace vumo::json {

using Value = nlohmann::ordered_json;

inline constexpr std::size_t kDefaultMaxBytes = 16u << 20;
inline constexpr int kDefaultMaxDepth = 64;

// Parses text of at most max_bytes with nesting of at most max_depth.
// Errors: "json_too_large", "json_too_deep", "json_invalid".
Result<Value> Parse(std::string_view text, std::size_t max_bytes = kDefaultMaxBytes,
                    int max_depth = kDefaultMaxDepth);

// What a parse did, for tests that hold the reader to work linear in its
// input: the members of objects looked at to place keys (a member compared
// by name, or one look-up in an object's index of names).
struct ParseWork {
  std::uint64_t members_looked_at = 0;
};

// The first JSON value of text, with nesting of at most max_depth (the
// rule of Parse); what follows that value is not read, so a value with
// anything after it parses. Errors: "json_too_deep", "json_invalid".
Result<Value> ParseFirst(std::string_view text, int max_depth = kDefaultMaxDepth, ParseWork* work = nullptr);

// Parses the text of a file this program keeps: any size and any depth, as
// readers of our own files accept any valid JSON. No record of ours reaches
// kDefaultMaxDepth levels, so values nested deeper are skipped as they are
// read (the shallow part of the document stays as it is, so a member of the
// wrong type is still seen); the result never holds a tree deep enough to
// exhaust the stack of a later copy or walk. Error: "json_invalid".
Result<Value> ParseFile(std::string_view text);

// Compact form (wire) and two-space indented form without a final newline
// (files). Invalid UTF-8 is replaced, never thrown.
std::string Dump(const Value& v);
std::string DumpIndented(const Value& v);

// Field flags.
enum : unsigned {
  kNone = 0,
  kOmitEmpty = 1u << 0,   // left out when empty / zero / false / absent
  kEmptyArray = 1u << 1,  // an empty list or map is written as [] / {} instead of null
};

// A value that is absent (its key is missing), null, or set. Written in a
// record: absent leaves the key out, null writes null, a set value is
// written as it is (an empty one as "" / [] / {}, or left out when the field
// is marked kOmitEmpty). Read: a missing key stays absent, null becomes
// null, anything else is decoded as T.
template <class T>
class Tri {
 public:
  using value_type = T;

  Tri() = default;
  Tri(T value) : state_(State::kValue), value_(std::move(value)) {}  // NOLINT(implicit)
  static Tri Null() {
    Tri t;
    t.state_ = State::kNull;
    return t;
  }

  bool absent() const { return state_ == State::kAbsent; }
  bool is_null() const { return state_ == State::kNull; }
  bool has_value() const { return state_ == State::kValue; }
  // The value; T{} unless has_value().
  const T& value() const { return value_; }
  T& value() { return value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }

  void reset() { *this = Tri(); }
  void set_null() { *this = Null(); }

  friend bool operator==(const Tri&, const Tri&) = default;

 private:
  enum class State { kAbsent, kNull, kValue };
  State state_ = State::kAbsent;
  T value_{};
};

// An object held as its (key, value) pairs in the order of their keys,
// each key once (the caller sorts them): written as a std::map of the same
// pairs is, and built by one sort of a flat list instead of a node per key,
// for large objects built anew often.
template <class T>
struct SortedPairs {
  using mapped_type = T;
  std::vector<std::pair<std::string, T>> items;

  bool empty() const { return items.empty(); }
  std::size_t size() const { return items.size(); }
  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }
  friend bool operator==(const SortedPairs&, const SortedPairs&) = default;
};

// A JSON object already written by this writer (AppendCompact), kept as its
// text: for a large part of a record that is cheaper to write once, where
// its sources are, than to copy into fields first and free them afterwards.
// The empty text stands for the empty object.
struct WrittenObject {
  std::string text;

  bool empty() const { return text.empty() || text == "{}"; }
  friend bool operator==(const WrittenObject&, const WrittenObject&) = default;
};

template <class R, class M>
struct FieldDesc {
  std::string_view key;
  M R::*member;
  unsigned flags;
};

template <class R, class M>
constexpr FieldDesc<R, M> F(std::string_view key, M R::*member, unsigned flags = kNone) {
  return {key, member, flags};
}

// The fields of a nested record, written at the level of the enclosing one.
template <class R, class M>
struct InlineDesc {
  M R::*member;
};

template <class R, class M>
constexpr InlineDesc<R, M> Inline(M R::*member) {
  return {member};
}

// Declares the fields of a record (call at namespace scope after the struct).
#define VUMO_JSON_FIELDS(Record, ...)                            \
  [[maybe_unused]] inline auto VumoJsonFieldsOf(const Record*) { \
    using R [[maybe_unused]] = Record;                           \
    return std::make_tuple(__VA_ARGS__);                         \
  }

namespace detail {

template <class T>
concept Record = requires {
  VumoJsonFieldsOf(static_cast<const T*>(nullptr));
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsTri : std::false_type {};
template <class T>
struct IsTri<Tri<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsStringMap<SortedPairs<T>> : std::true_type {};

template <class T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

std::string TypeName(const Value& v);
Error TypeError(const std::string& path, std::string_view expected, const Value& got);
std::string EncodeBytes(ByteView b);
Status DecodeBytes(const Value& v, const std::string& path, Bytes& out);

template <class T>
Value Encode(const T& v);
template <class T>
Status DecodeInto(const Value& v, const std::string& path, T& out);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes> || IsVector<T>::value ||
                       IsStringMap<T>::value || std::is_same_v<T, WrittenObject>) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Value>) {
    // Raw JSON is empty only when there is none: "" or {} are values.
    return v.is_null();
  } else {
    return false;  // nested records are never "empty" unless optional
  }
}

template <class R>
Value EncodeRecord(const R& r);
template <class R>
Status DecodeRecord(const Value& v, const std::string& path, R& out);

template <class R, class M, class Rec>
void EncodeField(Value& obj, const Rec& r, const FieldDesc<R, M>& f) {
  const M& member = r.*(f.member);
  std::string key(f.key);
  if constexpr (IsTri<M>::value) {
    if (member.absent()) return;
    if (member.is_null()) {
      obj[key] = nullptr;
    } else if (!((f.flags & kOmitEmpty) && IsEmpty(member.value()))) {
      obj[key] = Encode(member.value());
    }
  } else {
    if ((f.flags & kOmitEmpty) && IsEmpty(member)) return;
    if constexpr (IsVector<M>::value || IsStringMap<M>::value) {
      if (member.empty() && !(f.flags & kEmptyArray)) {
        obj[key] = nullptr;
        return;
      }
    }
    obj[key] = Encode(member);
  }
}

template <class R, class M, class Rec>
void EncodeField(Value& obj, const Rec& r, const InlineDesc<R, M>& f) {
  Value inner = EncodeRecord(r.*(f.member));
  for (auto it = inner.begin(); it != inner.end(); ++it) obj[it.key()] = std::move(it.value());
}

template <class R, class M, class Rec>
Status DecodeField(const Value& obj, const std::string& path, Rec& out, const FieldDesc<R, M>& f) {
  std::string key(f.key);
  auto it = obj.find(key);
  if (it == obj.end()) return Ok();
  return DecodeInto(*it, path.empty() ? key : path + "." + key, out.*(f.member));
}

template <class R, class M, class Rec>
Status DecodeField(const Value& obj, const std::string& path, Rec& out, const InlineDesc<R, M>& f) {
  return DecodeRecord(obj, path, out.*(f.member));
}

template <class R>
Value EncodeRecord(const R& r) {
  Value obj = Value::object();
  std::apply([&](const auto&... fields) { (EncodeField(obj, r, fields), ...); },
             VumoJsonFieldsOf(static_cast<const R*>(nullptr)));
  return obj;
}

template <class R>
Status DecodeRecord(const Value& v, const std::string& path, R& out) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return TypeError(path, "object", v);
  Status st;
  std::apply(
      [&](const auto&... fields) {
        auto get = [&](const auto& f) {
          if (st.ok()) st = DecodeField(v, path, out, f);
        };
        (get(fields), ...);
      },
      VumoJsonFieldsOf(static_cast<const R*>(nullptr)));
  return st;
}

template <class T>
Value Encode(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool> || kIsInteger<T> || std::is_floating_point_v<T> ||
                       std::is_same_v<T, std::string>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return Value(EncodeBytes(v));
  } else if constexpr (std::is_same_v<T, WrittenObject>) {
    return v.text.empty() ? Value::object() : Value::parse(v.text);
  } else if constexpr (IsOptional<T>::value || IsTri<T>::value) {
    return v.has_value() ? Encode(*v) : Value(nullptr);
  } else if constexpr (IsVector<T>::value) {
    Value arr = Value::array();
    for (const auto& e : v) arr.push_back(Encode(e));
    return arr;
  } else if constexpr (IsStringMap<T>::value) {
    Value obj = Value::object();
    for (const auto& [k, e] : v) obj[k] = Encode(e);
    return obj;
  } else if constexpr (Record<T>) {
    return EncodeRecord(v);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

template <class T>
Status DecodeInto(const Value& v, const std::string& path, T& out) {
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return Ok();
  } else if constexpr (IsTri<T>::value) {
    if (v.is_null()) {
      out.set_null();
      return Ok();
    }
    typename T::value_type inner{};
    VUMO_TRY_STATUS(DecodeInto(v, path, inner));
    out = T(std::move(inner));
    return Ok();
  } else {
    if (v.is_null()) return Ok();  // null leaves the field as it is
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return TypeError(path, "boolean", v);
      out = v.get<bool>();
    } else if constexpr (kIsInteger<T>) {
      if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return TypeError(path, "integer in range", v);
        out = static_cast<T>(u);
      } else if (v.is_number_integer()) {
        auto s = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
          if (s < 0) return TypeError(path, "non-negative integer", v);
          if (static_cast<std::uint64_t>(s) > std::numeric_limits<T>::max())
            return TypeError(path, "integer in range", v);
        } else {
          if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max()) {
            return TypeError(path, "integer in range", v);
          }
        }
        out = static_cast<T>(s);
      } else {
        return TypeError(path, "integer", v);
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return TypeError(path, "number", v);
      out = v.get<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return TypeError(path, "string", v);
      out = v.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, Bytes>) {
      return DecodeBytes(v, path, out);
    } else if constexpr (std::is_same_v<T, WrittenObject>) {
      if (!v.is_object()) return TypeError(path, "object", v);
      out.text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else if constexpr (IsOptional<T>::value) {
      typename T::value_type inner{};
      if (out.has_value()) inner = *out;
      VUMO_TRY_STATUS(DecodeInto(v, path, inner));
      out = std::move(inner);
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return TypeError(path, "array", v);
      T result;
      result.reserve(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) {
        typename T::value_type e{};
        VUMO_TRY_STATUS(DecodeInto(v[i], path + "[" + std::to_string(i) + "]", e));
        result.push_back(std::move(e));
      }
      out = std::move(result);
    } else if constexpr (IsStringMap<T>::value) {
      if (!v.is_object()) return TypeError(path, "object", v);
      T result;
      for (auto it = v.begin(); it != v.end(); ++it) {
        typename T::mapped_type e{};
        VUMO_TRY_STATUS(DecodeInto(it.value(), path + "." + it.key(), e));
        result.emplace(it.key(), std::move(e));
      }
      out = std::move(result);
    } else if constexpr (Record<T>) {
      return DecodeRecord(v, path, out);
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form");
    }
    return Ok();
  }
}

}  // namespace detail

// A type whose fields are declared with VUMO_JSON_FIELDS.
template <class T>
concept Record = detail::Record<T>;

// "json_invalid" naming the value at `path`, what was expected and what came.
using detail::TypeError;

template <class T>
Value ToJson(const T& v) {
  return detail::Encode(v);
}

template <class T>
Status FromJson(const Value& v, T& out) {
  return detail::DecodeInto(v, "", out);
}

// As FromJson, naming the value `path` in error details (e.g. "body").
template <class T>
Status FromJsonAt(const Value& v, const std::string& path, T& out) {
  return detail::DecodeInto(v, path, out);
}

template <class T>
std::string EncodeCompact(const T& v) {
  return Dump(ToJson(v));
}

template <class T>
std::string EncodeIndented(const T& v) {
  return DumpIndented(ToJson(v));
}

// Parses and decodes a record; a top-level value that is not an object is
// an error (null included: a record on the wire is never absent).
template <class T>
Result<T> Decode(std::string_view text, std::size_t max_bytes = kDefaultMaxBytes) {
  auto v = Parse(text, max_bytes);
  if (!v) return v.error();
  if constexpr (detail::Record<T>) {
    if (!v->is_object()) return detail::TypeError("", "object", *v);
  }
  T out{};
  VUMO_TRY_STATUS(FromJson(*v, out));
  return out;
}

// Decode for the text of one of our own files (ParseFile's rules).
template <class T>
Result<T> DecodeFile(std::string_view text) {
  auto v = ParseFile(text);
  if (!v) return v.error();
  if constexpr (detail::Record<T>) {
    if (!v->is_object()) return detail::TypeError("", "object", *v);
  }
  T out{};
  VUMO_TRY_STATUS(FromJson(*v, out));
  return out;
}

}  // namespace vumo::json
