// JSON encoding and decoding of records (record.h) and of the other value types, with
// the conventions the backend and the web page rely on.
//
// Encoding (see json_encode.h for each type's form): compact, members in field order,
// "<" ">" "&" escaped, an empty list or slot as null, maps with sorted keys.
//
// Decoding into an existing value:
//   - object keys match the record's keys without regard to ASCII letter case; a key
//     that matches exactly takes precedence over one that differs in case, whatever
//     their order; among several inexact matches the last one counts;
//   - keys the record does not list are ignored; not-sent fields are never read;
//   - an absent key or a JSON null leaves the field as it was, except for types with
//     their own UnmarshalJSON hook, which see the null;
//   - a JSON array replaces the whole list; a JSON object adds its entries to a map;
//   - a value of the wrong JSON type (a text where a number is due, a number that is not
//     a plain integer for an integer field, one out of the field's range) is an error:
//     that field keeps its value, the others are still decoded, and the first such error
//     is returned, e.g. "json: cannot unmarshal string into struct field
//     ScannerConfig.timeout_sec of type int64". The texts name keys and types, never the
//     value of a text;
//   - a hook's error stops the decoding and is returned as it is;
//   - text that is not JSON changes nothing and fails. Invalid UTF-8 inside strings is
//     read as U+FFFD; nesting deeper than 10000 levels is refused.
//
// Decoding into an AnyValue stores what JSON holds: std::map<std::string, AnyValue> for
// objects, std::vector<AnyValue> for arrays, double for numbers, std::string, bool.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qz_scanner/utils/any_value.h"
#include "qz_scanner/base/error.h"
#include "qz_scanner/utils/json_encode.h"
#include "qz_scanner/utils/record.h"

namespace utils {

// Compact JSON of `value`. Fails only for a real that is NaN or infinite, or an AnyValue
// holding a value that has no JSON form.
template <typename T>
base::Result<std::string> ToJSON(const T& value) {
  json_detail::Encoder e;
  json_detail::encode(e, value);
  if (!e.error.empty()) return base::Fail(std::move(e.error));
  return std::move(e.out);
}

// Re-lays compact JSON text the way the page's indented answers are laid out: every
// member and element on a line of its own that starts with `prefix` and one `indent` per
// level, ": " after member names, empty objects and arrays kept as {} and [].
std::string IndentJSON(std::string_view compact, std::string_view prefix, std::string_view indent);

// Indented JSON of `value` (ToJSON, then IndentJSON).
template <typename T>
base::Result<std::string> ToJSONIndent(const T& value, std::string_view prefix, std::string_view indent) {
  auto compact = ToJSON(value);
  if (!compact) return compact;
  return IndentJSON(*compact, prefix, indent);
}

// A JSON string literal of `text` with the encoder's escaping.
std::string JSONQuote(std::string_view text);

// How ParseJSON reads a text.
struct ParseOptions {
  // The most levels of nested arrays and objects (the outermost counts); a deeper text is
  // refused before it is parsed, with "json: exceeded max depth". The decoder and AnyValue
  // recurse once per level.
  size_t maxDepth = 10000;
  // Whether an object's member is kept, by its key as written and its object's level (1
  // for the members of the outermost object); a dropped member never takes memory. None:
  // every member is kept.
  std::function<bool(int level, const std::string& key)> keepMember;
};

// Parses JSON text (one value, nothing after it but white space); invalid UTF-8 and
// unpaired surrogate escapes inside strings are read as U+FFFD.
base::Result<JSONValue> ParseJSON(std::string_view text, const ParseOptions& options = {});

// The value of any type that a parsed JSON value stands for; null gives an empty slot.
AnyValue AnyValueFromJSON(const JSONValue& value);

namespace json_detail {

struct Decoder {
  std::string error;          // the first type mismatch; decoding went on
  std::string fatal;          // a hook's failure; decoding stopped
  std::string_view record;    // the record being decoded, without package
  std::vector<std::string_view> path;  // the keys from the top down to the field (they
                                       // live in the record types and the document)

  void mismatch(std::string_view what, std::string_view typeName);
};

// "string", "number", "bool", "array", "object", "null".
const char* kindText(const JSONValue& value);
// "number" followed by the number, as a mismatch names a number that does not fit.
std::string numberText(const JSONValue& value);
// The key folded for comparison without letter case.
std::string foldKey(std::string_view key);
std::string_view shortTypeName(std::string_view typeName);

template <typename T>
void decode(Decoder& d, const JSONValue& v, T& out, std::string_view typeName = {});

template <Record T>
void collectKeys(std::vector<std::string_view>& keys) {
  ForEachField<T>([&](const auto& field) {
    using D = std::remove_cvref_t<decltype(field)>;
    if constexpr (D::kind == FieldKind::kEmbedded) {
      static_assert(Record<typename D::value_type>, "only records can be embedded");
      collectKeys<typename D::value_type>(keys);
    } else if constexpr (D::kind == FieldKind::kSent) {
      keys.push_back(field.key);
    }
  });
}

struct RecordKeys {
  std::vector<std::string_view> keys;
  std::vector<std::string> folded;
};

template <Record T>
const RecordKeys& recordKeys() {
  static const RecordKeys table = [] {
    RecordKeys t;
    collectKeys<T>(t.keys);
    for (auto key : t.keys) t.folded.push_back(foldKey(key));
    return t;
  }();
  return table;
}

// For each field (flattened through embedded records), the JSON member chosen for it;
// nullptr when none.
std::vector<const JSONValue*> chooseMembers(const RecordKeys& table, const JSONValue& object);

template <Record T>
void decodeFields(Decoder& d, const std::vector<const JSONValue*>& chosen, size_t& index, T& out) {
  ForEachField<T>([&](const auto& field) {
    using D = std::remove_cvref_t<decltype(field)>;
    if (!d.fatal.empty()) return;
    if constexpr (D::kind == FieldKind::kEmbedded) {
      decodeFields(d, chosen, index, field.get(out));
    } else if constexpr (D::kind == FieldKind::kSent) {
      const JSONValue* member = chosen[index++];
      if (member == nullptr) return;
      d.path.emplace_back(field.key);
      decode(d, *member, field.get(out));
      d.path.pop_back();
    }
  });
}

// A mismatch naming `typeName`, or T's own name when none is given (computed only here,
// on failure).
template <typename T>
void mismatch(Decoder& d, std::string_view what, std::string_view typeName) {
  if (!d.error.empty()) return;
  if (typeName.empty()) {
    d.mismatch(what, TypeName<T>());
  } else {
    d.mismatch(what, typeName);
  }
}

template <typename T>
void decodeInteger(Decoder& d, const JSONValue& v, T& out, std::string_view typeName) {
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (std::in_range<T>(n)) {
      out = static_cast<T>(n);
      return;
    }
  } else if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (std::in_range<T>(n)) {
      out = static_cast<T>(n);
      return;
    }
  } else if (!v.is_number()) {
    mismatch<T>(d, kindText(v), typeName);
    return;
  }
  mismatch<T>(d, numberText(v), typeName);
}

template <typename T>
void decode(Decoder& d, const JSONValue& v, T& out, std::string_view typeName) {
  using namespace record_detail;
  if constexpr (HasUnmarshalHook<T>) {
    auto status = out.UnmarshalJSON(v);
    if (!status) d.fatal = status.error().message();
    return;
  } else {
    if (v.is_null()) return;
    if constexpr (std::is_same_v<T, AnyValue>) {
      out = AnyValueFromJSON(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (v.is_boolean()) {
        out = v.get<bool>();
      } else {
        mismatch<T>(d, kindText(v), typeName);
      }
    } else if constexpr (kIsInteger<T>) {
      decodeInteger(d, v, out, typeName);
    } else if constexpr (std::is_same_v<T, double>) {
      if (v.is_number()) {
        out = v.get<double>();
      } else {
        mismatch<T>(d, kindText(v), typeName);
      }
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (v.is_string()) {
        out = v.get_ref<const std::string&>();
      } else {
        mismatch<T>(d, kindText(v), typeName);
      }
    } else if constexpr (Record<T>) {
      if (!v.is_object()) {
        mismatch<T>(d, kindText(v), typeName);
        return;
      }
      auto chosen = chooseMembers(recordKeys<T>(), v);
      auto outer = d.record;
      d.record = shortTypeName(T::kTypeName);
      size_t index = 0;
      decodeFields(d, chosen, index, out);
      d.record = outer;
    } else if constexpr (HasUnderlying<T>) {
      // Errors name the type itself, not its underlying kind.
      if constexpr (requires { T::kTypeName; }) {
        if (typeName.empty()) typeName = T::kTypeName;
      }
      decode(d, v, out.Underlying(), typeName);
    } else if constexpr (isOptional<T>::value) {
      if (!out) out.emplace();
      decode(d, v, *out);
    } else if constexpr (isVector<T>::value) {
      if (!v.is_array()) {
        mismatch<T>(d, kindText(v), typeName);
        return;
      }
      T fresh;
      fresh.reserve(v.size());
      for (const auto& element : v) {
        typename T::value_type item{};
        decode(d, element, item);
        if (!d.fatal.empty()) return;
        fresh.push_back(std::move(item));
      }
      out = std::move(fresh);
    } else if constexpr (isMap<T>::value) {
      using K = typename T::key_type;
      static_assert(std::is_same_v<K, std::string> || isNamedText<K>::value, "map keys must be texts");
      if (!v.is_object()) {
        mismatch<T>(d, kindText(v), typeName);
        return;
      }
      for (const auto& [key, element] : v.items()) {
        typename T::mapped_type item{};
        d.path.emplace_back(key);
        decode(d, element, item);
        d.path.pop_back();
        if (!d.fatal.empty()) return;
        out.insert_or_assign(K(key), std::move(item));
      }
    } else {
      static_assert(sizeof(T) == 0, "this type cannot be decoded from JSON");
    }
  }
}

}  // namespace json_detail

// Decodes an already parsed value into `out` by the rules above.
template <typename T>
base::Status FromJSONValue(const JSONValue& value, T& out) {
  json_detail::Decoder d;
  json_detail::decode(d, value, out);
  if (!d.fatal.empty()) return base::Fail(std::move(d.fatal));
  if (!d.error.empty()) return base::Fail(std::move(d.error));
  return {};
}

// Parses `text` and decodes it into `out` by the rules above. Text that is not JSON
// leaves `out` untouched.
template <typename T>
base::Status FromJSON(std::string_view text, T& out) {
  auto parsed = ParseJSON(text);
  if (!parsed) return base::Fail(parsed.error());
  return FromJSONValue(*parsed, out);
}

}  // namespace utils
