/*
 * Helpers for the value printer and type naming: they demangle type names and render reals,
 * complex numbers, hex integers, addresses and indentation as text, which stringify in
 * printer_impl.h assembles into a log line.
 */
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <string>

#include "qz_scanner/utils/printer.h"
#include "qz_scanner/utils/record.h"

namespace utils {

namespace record_detail {

std::string demangledName(const char* mangled) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, so std::free releases it; if demangling fails
  // (nonzero status or null), the mangled name is returned unchanged.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

}  // namespace record_detail

namespace printer_detail {

std::string formatReal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[400];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string scientific(buffer, result.ptr);
  // The exponent is read after the 'e': 1234567.0 gives "1.234567e+06", exponent 6, which is kept;
  // 0.001 gives "1e-03", exponent -3, which is redone in fixed form as "0.001".
  const int exponent = std::atoi(scientific.c_str() + scientific.find('e') + 1);
  if (exponent < -4 || exponent >= 6) return scientific;
  result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

std::string formatComplex(double real, double imag) {
  // Built by appends: GCC 12 at -O3 misreads chained operator+ here as overlapping copies.
  std::string out = "(";
  out += formatReal(real);
  std::string imagText = formatReal(imag);
  // '+' is added only when the imaginary text lacks a sign: negatives and ±Inf already carry one,
  // while NaN gets "+NaN".
  if (imagText[0] != '+' && imagText[0] != '-') out += '+';
  out += imagText;
  out += "i)";
  return out;
}

std::string formatHex(uint64_t value) {
  char buffer[24] = {'0', 'x'};
  auto result = std::to_chars(buffer + 2, buffer + sizeof buffer, value, 16);
  return std::string(buffer, result.ptr);
}

std::string formatAddress(const void* address) { return formatHex(reinterpret_cast<uintptr_t>(address)); }

// Depth zero or below gives an empty string.
std::string indent(int depth) { return std::string(depth > 0 ? static_cast<size_t>(2 * depth) : 0, ' '); }

}  // namespace printer_detail
}  // namespace utils
