#pragma once
// A writer of records straight into compact JSON text, by the same field
// descriptors and rules as ToJson (order, omission, null, [] and {}, base64
// bytes, invalid UTF-8 replaced) and byte for byte the text Dump(ToJson(r))
// gives, without building the document first. For large records written
// often (the UI state record): the document type keeps an object's keys in
// order by searching them on every insert, so an object of n keys costs n²
// there, and every value is a separate allocation.
//
// Keys of a record are its own field names and those of a map are unique,
// so nothing is searched; a record whose Inline fields repeat a key of the
// enclosing record would differ from ToJson (none does).

#include <string>
#include <string_view>

#include "json/json.hpp"

namespace vumo::json {

namespace detail {

// The JSON string literal of s, as Dump writes it (quotes included).
void AppendString(std::string& out, std::string_view s);
void AppendDouble(std::string& out, double d);
void AppendInt(std::string& out, std::int64_t v);
void AppendUint(std::string& out, std::uint64_t v);
void AppendValue(std::string& out, const Value& v);

template <class T>
void Write(std::string& out, const T& v);

// Writes one field with its key unless it is left out; `first` tells
// whether a comma is due.
template <class R, class M, class Rec>
void WriteField(std::string& out, bool& first, const Rec& r, const FieldDesc<R, M>& f) {
  const M& member = r.*(f.member);
  auto key = [&] {
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, f.key);
    out.push_back(':');
  };
  if constexpr (IsTri<M>::value) {
    if (member.absent()) return;
    if (member.is_null()) {
      key();
      out += "null";
    } else if (!((f.flags & kOmitEmpty) && IsEmpty(member.value()))) {
      key();
      Write(out, member.value());
    }
  } else {
    if ((f.flags & kOmitEmpty) && IsEmpty(member)) return;
    key();
    if constexpr (IsVector<M>::value || IsStringMap<M>::value) {
      if (member.empty() && !(f.flags & kEmptyArray)) {
        out += "null";
        return;
      }
    }
    Write(out, member);
  }
}

template <class R>
void WriteFields(std::string& out, bool& first, const R& r);

template <class R, class M, class Rec>
void WriteField(std::string& out, bool& first, const Rec& r, const InlineDesc<R, M>& f) {
  WriteFields(out, first, r.*(f.member));
}

template <class R>
void WriteFields(std::string& out, bool& first, const R& r) {
  std::apply([&](const auto&... fields) { (WriteField(out, first, r, fields), ...); },
             VumoJsonFieldsOf(static_cast<const R*>(nullptr)));
}

template <class T>
void Write(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    AppendValue(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (kIsInteger<T> && std::is_unsigned_v<T>) {
    AppendUint(out, static_cast<std::uint64_t>(v));
  } else if constexpr (kIsInteger<T>) {
    AppendInt(out, static_cast<std::int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendDouble(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendString(out, v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    AppendString(out, EncodeBytes(v));
  } else if constexpr (std::is_same_v<T, WrittenObject>) {
    out += v.text.empty() ? std::string_view("{}") : std::string_view(v.text);
  } else if constexpr (IsOptional<T>::value || IsTri<T>::value) {
    if (v.has_value()) {
      Write(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      Write(out, e);
    }
    out.push_back(']');
  } else if constexpr (IsStringMap<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, k);
      out.push_back(':');
      Write(out, e);
    }
    out.push_back('}');
  } else if constexpr (Record<T>) {
    out.push_back('{');
    bool first = true;
    WriteFields(out, first, v);
    out.push_back('}');
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

}  // namespace detail

// Appends the compact JSON of v to out: the text EncodeCompact(v) gives.
template <class T>
void AppendCompact(std::string& out, const T& v) {
  detail::Write(out, v);
}

}  // namespace vumo::json
