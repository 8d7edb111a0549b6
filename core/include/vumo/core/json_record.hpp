#pragma once
// Declarative JSON forms of records.
//
// A record type declares its form once, next to the type, with a function found by
// argument-dependent lookup:
//
//   const JsonRecord<Contact>& json_record(JsonTag<Contact>);
//
//   const JsonRecord<Contact>& json_record(JsonTag<Contact>) {
//     static const auto r = JsonRecord<Contact>("struct Contact")
//                               .field("name", &Contact::name)
//                               .field("note", &Contact::note, kJsonDefault | kJsonOmitEmpty);
//     return r;
//   }
//
// Reading takes members in any order, skips unknown ones, refuses a known key given twice,
// reads each known value when it is met (so the first bad value in document order is the one
// reported), then fills defaults and names the first missing required member in declared
// order. A record may also be given as an array of its members in declared order (list form).
// Writing gives the members in declared order. Unit enums declare their words with
//
//   const JsonVariants<Kind>& json_variants(JsonTag<Kind>);

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vumo/core/json.hpp"

namespace vumo::core {

template <class T>
struct JsonTag {};

template <class E>
using JsonVariants = std::vector<std::pair<E, std::string_view>>;

template <class T>
struct JsonCodec;

enum JsonFieldFlags : unsigned {
  kJsonRequired = 0,
  kJsonDefault = 1u << 0,       // a missing member takes the default value
  kJsonOmitEmpty = 1u << 1,     // not written when absent, empty, zero or false
  kJsonNullIsDefault = 1u << 2, // null reads as the default value
};

template <class T>
concept JsonRecordType = requires { json_record(JsonTag<T>{}); };
template <class T>
concept JsonEnumType = std::is_enum_v<T> && requires { json_variants(JsonTag<T>{}); };

template <class T>
JsonResult<T> json_read(const JsonNode& node) {
  return JsonCodec<T>::read(node);
}
template <class T>
Doc json_doc(const T& value) {
  return JsonCodec<T>::write(value);
}
template <class T>
bool json_is_empty(const T& value) {
  if constexpr (requires { JsonCodec<T>::is_empty(value); })
    return JsonCodec<T>::is_empty(value);
  else
    return false;
}

// Strict text → record.
template <class T>
JsonResult<T> json_from_text(std::string_view text) {
  VUMO_TRY_ASSIGN(JsonNode node, json_parse(text));
  return json_read<T>(node);
}
// Generic value → record (errors carry no position).
template <class T>
JsonResult<T> json_from_value(const Value& value) {
  return json_read<T>(json_node_from(value));
}
// Record → compact text. Fails only on text that is not valid UTF-8.
template <class T>
JsonResult<std::string> json_text(const T& value) {
  return json_write(json_doc(value));
}
template <class T>
JsonResult<std::string> json_text_pretty(const T& value) {
  return json_write_pretty(json_doc(value));
}

template <class T>
class JsonRecord {
 public:
  struct Field {
    std::string key;
    bool has_default = false;       // missing from an object: the default
    bool list_default = false;      // missing from the end of a list: the default
    bool null_is_default = false;
    std::function<JsonResult<Ok>(const JsonNode&, T&)> read;
    std::function<void(T&)> set_default;
    std::function<std::optional<Doc>(const T&)> write;  // nothing: the member is left out
  };

  explicit JsonRecord(std::string expecting, bool list_form = true)
      : expecting_(std::move(expecting)), list_form_(list_form) {}

  template <class M, class Codec = JsonCodec<M>>
  JsonRecord& field(std::string key, M T::*member, unsigned flags = kJsonRequired) {
    return field_default<M, Codec>(std::move(key), member, M{}, flags);
  }

  // A member whose missing (or, with kJsonNullIsDefault, null) value reads as `fallback`.
  template <class M, class Codec = JsonCodec<M>>
  JsonRecord& field_default(std::string key, M T::*member, M fallback, unsigned flags = kJsonDefault) {
    Field f;
    f.key = std::move(key);
    // An optional member that is missing is simply absent, as if it had a default.
    f.has_default = (flags & kJsonDefault) != 0 || is_optional<M>::value;
    f.list_default = (flags & kJsonDefault) != 0;
    f.null_is_default = (flags & kJsonNullIsDefault) != 0;
    f.read = [member](const JsonNode& n, T& t) -> JsonResult<Ok> {
      VUMO_TRY_ASSIGN(t.*member, Codec::read(n));
      return Ok{};
    };
    f.set_default = [member, fallback](T& t) { t.*member = fallback; };
    const bool omit = (flags & kJsonOmitEmpty) != 0;
    f.write = [member, omit](const T& t) -> std::optional<Doc> {
      if (omit && codec_is_empty<M, Codec>(t.*member)) return std::nullopt;
      return Codec::write(t.*member);
    };
    fields_.push_back(std::move(f));
    return *this;
  }

  // The members of `inner` are read and written as members of this record, at this place.
  template <class S>
  JsonRecord& flatten(S T::*member, const JsonRecord<S>& inner) {
    for (const auto& g : inner.fields()) {
      Field f;
      f.key = g.key;
      f.has_default = g.has_default;
      f.list_default = g.list_default;
      f.null_is_default = g.null_is_default;
      f.read = [member, r = g.read](const JsonNode& n, T& t) { return r(n, t.*member); };
      f.set_default = [member, d = g.set_default](T& t) { d(t.*member); };
      f.write = [member, w = g.write](const T& t) { return w(t.*member); };
      fields_.push_back(std::move(f));
    }
    return *this;
  }

  const std::vector<Field>& fields() const { return fields_; }
  const std::string& expecting() const { return expecting_; }

  JsonResult<T> read(const JsonNode& node) const {
    T out{};
    if (node.is_object()) {
      std::vector<bool> seen(fields_.size(), false);
      for (std::size_t m = 0; m < node.members().size(); ++m) {
        const auto& [key, value] = node.members()[m];
        const std::size_t idx = index_of(key);
        if (idx == npos) continue;
        if (seen[idx]) return Unexpected(json_duplicate_field(key, node.members()[m].key_end()));
        seen[idx] = true;
        VUMO_TRY(read_member(fields_[idx], value, out));
      }
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (seen[i]) continue;
        if (!fields_[i].has_default) return Unexpected(json_missing_field(fields_[i].key, node.end()));
        fields_[i].set_default(out);
      }
      return out;
    }
    if (node.is_array() && list_form_) {
      const std::string with = expecting_ + " with " + std::to_string(fields_.size()) +
                               (fields_.size() == 1 ? " element" : " elements");
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (i >= node.items().size()) {
          if (!fields_[i].list_default) return Unexpected(json_invalid_length(i, with, node.end()));
          fields_[i].set_default(out);
          continue;
        }
        VUMO_TRY(read_member(fields_[i], node.items()[i], out));
      }
      if (node.items().size() > fields_.size()) {
        if (node.end()) return Unexpected(json_custom("trailing characters", node.end()));
        return Unexpected(json_invalid_length(node.items().size(), "fewer elements in array"));
      }
      return out;
    }
    return Unexpected(json_invalid_type(node, expecting_));
  }

  Doc write(const T& value) const {
    Doc obj = Doc::object();
    for (const auto& f : fields_)
      if (auto d = f.write(value)) obj[f.key] = std::move(*d);
    return obj;
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  template <class M>
  struct is_optional : std::false_type {};
  template <class M>
  struct is_optional<std::optional<M>> : std::true_type {};

  template <class M, class Codec>
  static bool codec_is_empty(const M& v) {
    if constexpr (requires { Codec::is_empty(v); })
      return Codec::is_empty(v);
    else
      return false;
  }

  std::size_t index_of(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i].key == key) return i;
    return npos;
  }

  static JsonResult<Ok> read_member(const Field& f, const JsonNode& value, T& out) {
    if (f.null_is_default && value.is_null()) {
      f.set_default(out);
      return Ok{};
    }
    return f.read(value, out);
  }

  std::string expecting_;
  bool list_form_;
  std::vector<Field> fields_;
};

// ---- codecs of the value forms ----

template <>
struct JsonCodec<bool> {
  static JsonResult<bool> read(const JsonNode& n) {
    if (n.type() == JsonNode::Type::Bool) return n.boolean();
    return Unexpected(json_invalid_type(n, "a boolean"));
  }
  static Doc write(bool v) { return Doc(v); }
  static bool is_empty(bool v) { return !v; }
};

template <>
struct JsonCodec<std::string> {
  static JsonResult<std::string> read(const JsonNode& n) {
    if (n.is_string()) return n.string();
    return Unexpected(json_invalid_type(n, "a string"));
  }
  static Doc write(const std::string& v) { return Doc(v); }
  static bool is_empty(const std::string& v) { return v.empty(); }
};

namespace detail {
template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else return "i64";
}
}  // namespace detail

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct JsonCodec<I> {
  static JsonResult<I> read(const JsonNode& n) {
    constexpr auto name = detail::integer_name<I>();
    if (n.type() == JsonNode::Type::Unsigned) {
      if (n.u() > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return Unexpected(json_invalid_value(n, name));
      return static_cast<I>(n.u());
    }
    if (n.type() == JsonNode::Type::Signed) {
      if constexpr (std::is_unsigned_v<I>) {
        return Unexpected(json_invalid_value(n, name));
      } else {
        if (n.i() < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
          return Unexpected(json_invalid_value(n, name));
        return static_cast<I>(n.i());
      }
    }
    return Unexpected(json_invalid_type(n, name));
  }
  static Doc write(I v) { return Doc(v); }
  static bool is_empty(I v) { return v == 0; }
};

template <>
struct JsonCodec<double> {
  static JsonResult<double> read(const JsonNode& n) {
    switch (n.type()) {
      case JsonNode::Type::Unsigned: return static_cast<double>(n.u());
      case JsonNode::Type::Signed: return static_cast<double>(n.i());
      case JsonNode::Type::Float: return n.f();
      default: return Unexpected(json_invalid_type(n, "f64"));
    }
  }
  static Doc write(double v) { return Doc(v); }
  static bool is_empty(double v) { return v == 0; }
};

template <class X>
struct JsonCodec<std::optional<X>> {
  static JsonResult<std::optional<X>> read(const JsonNode& n) {
    if (n.is_null()) return std::optional<X>{};
    VUMO_TRY_ASSIGN(X v, JsonCodec<X>::read(n));
    return std::optional<X>(std::move(v));
  }
  static Doc write(const std::optional<X>& v) { return v ? JsonCodec<X>::write(*v) : Doc(nullptr); }
  static bool is_empty(const std::optional<X>& v) { return !v.has_value(); }
};

template <class X>
struct JsonCodec<std::vector<X>> {
  static JsonResult<std::vector<X>> read(const JsonNode& n) {
    if (!n.is_array()) return Unexpected(json_invalid_type(n, "a sequence"));
    std::vector<X> out;
    out.reserve(n.items().size());
    for (const auto& e : n.items()) {
      VUMO_TRY_ASSIGN(X v, JsonCodec<X>::read(e));
      out.push_back(std::move(v));
    }
    return out;
  }
  static Doc write(const std::vector<X>& v) {
    Doc a = Doc::array();
    for (const auto& e : v) a.push_back(JsonCodec<X>::write(e));
    return a;
  }
  static bool is_empty(const std::vector<X>& v) { return v.empty(); }
};

// Text-keyed maps: in byte order of the keys; a key given twice keeps its last value.
template <class X, class Cmp>
struct JsonCodec<std::map<std::string, X, Cmp>> {
  using Map = std::map<std::string, X, Cmp>;
  static JsonResult<Map> read(const JsonNode& n) {
    if (!n.is_object()) return Unexpected(json_invalid_type(n, "a map"));
    Map out;
    // Stored maps come in key order, so each key goes in at the end without a search.
    for (const auto& [k, v] : n.members()) {
      VUMO_TRY_ASSIGN(X x, JsonCodec<X>::read(v));
      out.insert_or_assign(out.end(), k, std::move(x));
    }
    return out;
  }
  static Doc write(const Map& m) {
    Doc o = Doc::object();
    // The keys are distinct and already in order: appended without the ordered object's search
    // for an equal key, which would make a large book cost the square of its size.
    auto& members = o.get_ref<Doc::object_t&>();
    members.reserve(m.size());
    for (const auto& [k, v] : m) members.Container::emplace_back(k, JsonCodec<X>::write(v));
    return o;
  }
  static bool is_empty(const Map& m) { return m.empty(); }
};

// Two-element arrays (pair lists).
template <class A, class B>
struct JsonCodec<std::pair<A, B>> {
  static JsonResult<std::pair<A, B>> read(const JsonNode& n) {
    if (!n.is_array()) return Unexpected(json_invalid_type(n, "a tuple of size 2"));
    if (n.items().size() < 2) return Unexpected(json_invalid_length(n.items().size(), "a tuple of size 2", n.end()));
    if (n.items().size() > 2) {
      if (n.end()) return Unexpected(json_custom("trailing characters", n.end()));
      return Unexpected(json_invalid_length(n.items().size(), "fewer elements in array"));
    }
    VUMO_TRY_ASSIGN(A a, JsonCodec<A>::read(n.items()[0]));
    VUMO_TRY_ASSIGN(B b, JsonCodec<B>::read(n.items()[1]));
    return std::pair<A, B>(std::move(a), std::move(b));
  }
  static Doc write(const std::pair<A, B>& p) {
    Doc a = Doc::array();
    a.push_back(JsonCodec<A>::write(p.first));
    a.push_back(JsonCodec<B>::write(p.second));
    return a;
  }
};

// Any JSON value (kept in byte order of keys).
template <>
struct JsonCodec<Value> {
  static JsonResult<Value> read(const JsonNode& n) { return json_value_from(n); }
  static Doc write(const Value& v) { return Doc(v); }
  static bool is_empty(const Value& v) { return v.is_null(); }
};

// Any JSON value, members in document order.
template <>
struct JsonCodec<Doc> {
  static JsonResult<Doc> read(const JsonNode& n) { return json_doc_from(n); }
  static Doc write(const Doc& v) { return v; }
  static bool is_empty(const Doc& v) { return v.is_null(); }
};

template <JsonRecordType T>
struct JsonCodec<T> {
  static JsonResult<T> read(const JsonNode& n) { return json_record(JsonTag<T>{}).read(n); }
  static Doc write(const T& v) { return json_record(JsonTag<T>{}).write(v); }
};

template <JsonEnumType E>
struct JsonCodec<E> {
  static JsonResult<E> read(const JsonNode& n) {
    const auto& variants = json_variants(JsonTag<E>{});
    if (!n.is_string()) return Unexpected(json_invalid_type(n, "string or map"));
    for (const auto& [value, word] : variants)
      if (word == n.string()) return value;
    std::vector<std::string_view> words;
    for (const auto& v : variants) words.push_back(v.second);
    return Unexpected(json_unknown_variant(n.string(), words, n.end()));
  }
  static Doc write(E v) { return Doc(std::string(json_word(v))); }
  static std::string_view json_word(E v) {
    for (const auto& [value, word] : json_variants(JsonTag<E>{}))
      if (value == v) return word;
    return {};
  }
};

// The word of a unit enum value.
template <JsonEnumType E>
std::string_view json_word(E v) {
  return JsonCodec<E>::json_word(v);
}

}  // namespace vumo::core
