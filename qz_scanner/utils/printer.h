// The value printer: renders a value of any type as readable text for a log line.
// Used by the log operations for every value that is not plain text; it runs only when
// logging is on, and it never fails.
//
// pp(value) renders at depth 1 with type names shown. What each kind of value becomes is
// described in printer_impl.h; records declared with record.h print field by field, and
// pp() of an AnyValue renders the value it holds.
#pragma once

#include <string>

#include "qz_scanner/utils/printer_impl.h"

namespace utils {

template <typename T>
std::string pp(const T& value) {
  return stringify(value, 1, true);
}

}  // namespace utils
