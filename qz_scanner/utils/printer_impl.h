// Minimal renderer until the full value printer lands: numbers, booleans and texts.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

namespace utils {

template <typename T>
std::string stringify(const T& value, int /*depth*/, bool /*showTypeName*/) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return "\"" + std::string(std::string_view(value)) + "\"";
  } else {
    return "UNKNOWN_VALUE()";
  }
}

}  // namespace utils
