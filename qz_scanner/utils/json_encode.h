// The JSON writer behind ToJSON (json.h) and AnyValue. Include json.h instead; this
// header exists so that any_value.h can encode without the full JSON parser.
//
// What a value becomes:
//   bool               true / false
//   integers           decimal numbers
//   double             the shortest digits that read back to the same value; exponent
//                      form ("1e+21", "1e-7") when the magnitude is below 1e-6 or at
//                      least 1e21; NaN and the infinities are an error
//   texts, NamedText   JSON strings; "<", ">", "&" as \u003c \u003e \u0026, U+2028 and
//                      U+2029 escaped, control characters as \n \r \t or \u00XX, each
//                      byte of invalid UTF-8 as \ufffd
//   records            an object, members in field order; not-sent fields left out,
//                      embedded records' members written in place; nothing omitted for
//                      being empty
//   std::vector        null when empty (a list never filled), else an array
//   std::optional<T>   null when disengaged, else T; std::optional<std::vector<T>> thus
//                      writes an engaged empty list as []
//   std::map           an object with its keys in sorted byte order (the map's own
//                      order); {} when empty (use std::optional<map> for null)
//   AnyValue           null when empty, else the held value
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qz_scanner/utils/record.h"

namespace utils {
namespace json_detail {

struct Encoder {
  std::string out;
  std::string error;  // the first failure; the output is then worthless

  void fail(std::string message) {
    if (error.empty()) error = std::move(message);
  }
};

// A JSON string literal of `text`, escaped as described above.
void appendQuoted(std::string& out, std::string_view text);
void appendFloat(Encoder& e, double value);

// Maps ordered by their text keys' bytes: std::less of std::string or of a NamedText.
template <typename T>
inline constexpr bool kIsTextKeyedMap = false;
template <typename V, typename A>
inline constexpr bool kIsTextKeyedMap<std::map<std::string, V, std::less<std::string>, A>> = true;
template <typename Tag, typename V, typename A>
inline constexpr bool kIsTextKeyedMap<std::map<NamedText<Tag>, V, std::less<NamedText<Tag>>, A>> = true;

// Whether T can be written at all; AnyValue checks it when it takes a value.
template <typename T>
constexpr bool encodable() {
  using namespace record_detail;
  if constexpr (std::is_same_v<T, bool> || kIsInteger<T> || std::is_same_v<T, double> || kIsText<T> ||
                std::is_same_v<T, AnyValue> || Record<T>) {
    return true;
  } else if constexpr (HasUnderlying<T>) {
    return encodable<std::remove_cvref_t<decltype(std::declval<const T&>().Underlying())>>();
  } else if constexpr (isOptional<T>::value || isVector<T>::value) {
    return encodable<typename T::value_type>();
  } else if constexpr (kIsTextKeyedMap<T>) {
    return encodable<typename T::mapped_type>();
  } else {
    return false;
  }
}

template <typename T>
void encode(Encoder& e, const T& value);

template <typename K>
const std::string& mapKeyText(const K& key) {
  if constexpr (std::is_same_v<K, std::string>) {
    return key;
  } else {
    return key.Underlying();
  }
}

template <typename T>
void encodeMembers(Encoder& e, const T& value, bool& first) {
  ForEachField<T>([&](const auto& field) {
    using D = std::remove_cvref_t<decltype(field)>;
    if constexpr (D::kind == FieldKind::kNotSent) {
      return;
    } else if constexpr (D::kind == FieldKind::kEmbedded) {
      static_assert(Record<typename D::value_type>, "only records can be embedded");
      encodeMembers(e, field.get(value), first);
    } else {
      if (!first) e.out += ',';
      first = false;
      appendQuoted(e.out, field.key);
      e.out += ':';
      encode(e, field.get(value));
    }
  });
}

template <typename Range>
void encodeElements(Encoder& e, const Range& range) {
  e.out += '[';
  bool first = true;
  for (const auto& element : range) {
    if (!first) e.out += ',';
    first = false;
    encode(e, element);
  }
  e.out += ']';
}

template <typename T>
void encode(Encoder& e, const T& value) {
  using namespace record_detail;
  static_assert(encodable<T>(), "this type has no JSON form");
  if constexpr (std::is_same_v<T, AnyValue>) {
    value.appendJSON(e);
  } else if constexpr (std::is_same_v<T, bool>) {
    e.out += value ? "true" : "false";
  } else if constexpr (kIsInteger<T>) {
    e.out += std::to_string(value);
  } else if constexpr (std::is_same_v<T, double>) {
    appendFloat(e, value);
  } else if constexpr (kIsText<T>) {
    appendQuoted(e.out, std::string_view(value));
  } else if constexpr (Record<T>) {
    e.out += '{';
    bool first = true;
    encodeMembers(e, value, first);
    e.out += '}';
  } else if constexpr (HasUnderlying<T>) {
    encode(e, value.Underlying());
  } else if constexpr (isOptional<T>::value) {
    if (!value) {
      e.out += "null";
    } else {
      if constexpr (isVector<typename T::value_type>::value) {
        encodeElements(e, *value);  // an engaged list was filled, even when empty
      } else {
        encode(e, *value);
      }
    }
  } else if constexpr (isVector<T>::value) {
    if (value.empty()) {
      e.out += "null";
    } else {
      encodeElements(e, value);
    }
  } else if constexpr (kIsTextKeyedMap<T>) {
    e.out += '{';
    bool first = true;
    for (const auto& [key, element] : value) {
      if (!first) e.out += ',';
      first = false;
      appendQuoted(e.out, mapKeyText(key));
      e.out += ':';
      encode(e, element);
    }
    e.out += '}';
  }
}

}  // namespace json_detail
}  // namespace utils
