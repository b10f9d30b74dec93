// The value printer: renders a value of any type as readable text for a log line.
// Used by the log operations for every value that is not plain text; it runs only when
// logging is on.
//
// pp(value) renders at depth 1 with type names shown. Types take part through
// Printer<T>; records declared with the field declarations of record.h are printed
// field by field.
#pragma once

#include <string>

#include "qz_scanner/utils/printer_impl.h"

namespace utils {

template <typename T>
std::string pp(const T& value) {
  return stringify(value, 1, true);
}

}  // namespace utils
