// The value printer's renderings, by kind of value. pp() in printer.h is the entry point;
// these are exposed for the log operations and for tests.
//
// Depth starts at 1; indentation at depth d is 2*d blanks. Records print their fields
// in declaration order (record.h), not-sent and embedded ones included: on several lines
// at depth 1 and 2, on one line from depth 3 on. The printer follows neither pointers nor
// the contents of AnyValue slots, so it always ends.
//
// Kinds beyond those of record.h: a std::optional prints its value or "<nil>"; a
// base::Error prints like the pointer that an error value is ("0x...(*utils.Error)");
// a std::chrono::duration prints its count of nanoseconds; anything unknown prints as
// "UNKNOWN_VALUE(<type name>)".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "qz_scanner/utils/record.h"

namespace utils {

namespace printer_detail {

// A real as Go's %v writes it: shortest digits, exponent form below 1e-4 and from 1e6 on.
std::string formatReal(double value);
std::string formatComplex(double real, double imag);
// "0x" and lower-case hex digits, no leading zeros.
std::string formatHex(uint64_t value);
std::string formatAddress(const void* address);
std::string indent(int depth);

template <typename T>
inline constexpr bool kIsPointer =
    (std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>) || record_detail::isSmartPointer<T>::value;

template <typename T>
inline constexpr bool kIsList =
    record_detail::isVector<T>::value || record_detail::isStdArray<T>::value || std::is_array_v<T>;

}  // namespace printer_detail

template <typename T>
std::string stringify(const T& value, int depth, bool showTypeName);

// The type name, "{", the elements at the same depth without type names, ", " between
// them, "}".
template <typename T>
std::string stringifyList(const T& value, int depth) {
  std::string out = TypeName<T>() + "{";
  bool first = true;
  for (const auto& element : value) {
    if (!first) out += ", ";
    first = false;
    out += stringify(element, depth, false);
  }
  out += "}";
  return out;
}

// "(<count>)<type name>{\n", one "<indent><key> : <value>,\n" per entry, "<indent>}".
template <typename T>
std::string stringifyMap(const T& value, int depth, bool /*showTypeName*/) {
  const std::string pad = printer_detail::indent(depth);
  // Appended piece by piece (GCC 12 warns falsely of overlapping copies for a literal
  // prepended to a temporary string at -O3).
  std::string out = "(";
  out += std::to_string(value.size());
  out += ")";
  out += TypeName<T>();
  out += "{\n";
  for (const auto& [key, element] : value) {
    out += pad;
    out += stringify(key, depth + 1, false);
    out += " : ";
    out += stringify(element, depth + 1, false);
    out += ",\n";
  }
  out += pad;
  out += "}";
  return out;
}

// The address (or "<nil>") and the pointer's type name in parentheses; never the value.
template <typename T>
std::string stringifyPointer(const T& value) {
  const void* address = nullptr;
  if constexpr (std::is_pointer_v<T>) {
    address = static_cast<const void*>(value);
  } else {
    address = static_cast<const void*>(value.get());
  }
  return (address ? printer_detail::formatAddress(address) : std::string("<nil>")) + "(" + TypeName<T>() + ")";
}

template <typename T>
std::string stringifyStruct(const T& value, int depth, bool showTypeName) {
  const std::string pad = printer_detail::indent(depth);
  const bool oneLine = depth >= 3;
  std::string out = showTypeName ? TypeName<T>() + " {" : std::string("{");
  if (!oneLine) out += "\n";
  constexpr size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(T::kFields)>>;
  size_t index = 0;
  ForEachField<T>([&](const auto& field) {
    if (!oneLine) out += pad;
    out += field.name;
    out += ": ";
    out += stringify(field.get(value), depth + 1, true);
    if (++index < count) out += ", ";
    if (!oneLine) out += "\n";
  });
  if (!oneLine) out += pad;
  out += "}";
  return out;
}

template <typename T>
std::string stringify(const T& value, int depth, bool showTypeName) {
  using namespace record_detail;
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (std::is_same_v<T, AnyValue>) {
    return value.empty() ? std::string("interface{} <nil>") : value.TypeName() + "{}";
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (kIsInteger<T> && std::is_signed_v<T>) {
    return std::to_string(static_cast<int64_t>(value));
  } else if constexpr (kIsInteger<T>) {
    return printer_detail::formatHex(static_cast<uint64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return printer_detail::formatReal(static_cast<double>(value));
  } else if constexpr (isComplex<T>::value) {
    return printer_detail::formatComplex(static_cast<double>(value.real()), static_cast<double>(value.imag()));
  } else if constexpr (kIsText<T>) {
    std::string out = "\"";
    if constexpr (std::is_pointer_v<T>) {
      if (value) out += value;
    } else {
      out += std::string_view(value);
    }
    out += "\"";
    return out;
  } else if constexpr (std::is_same_v<T, base::Error>) {
    return printer_detail::formatAddress(&value) + "(*utils.Error)";
  } else if constexpr (isDuration<T>::value) {
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(value).count());
  } else if constexpr (Record<T>) {
    return stringifyStruct(value, depth, showTypeName);
  } else if constexpr (HasUnderlying<T>) {
    return stringify(value.Underlying(), depth, showTypeName);
  } else if constexpr (isOptional<T>::value) {
    return value ? stringify(*value, depth, showTypeName) : std::string("<nil>");
  } else if constexpr (printer_detail::kIsList<T>) {
    return stringifyList(value, depth);
  } else if constexpr (isMap<T>::value) {
    return stringifyMap(value, depth, showTypeName);
  } else if constexpr (printer_detail::kIsPointer<T>) {
    return stringifyPointer(value);
  } else {
    return "UNKNOWN_VALUE(" + TypeName<T>() + ")";
  }
}

}  // namespace utils
