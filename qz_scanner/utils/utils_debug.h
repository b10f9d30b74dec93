// Diagnostic logging.
//
// LogMsg, LogWarn and LogError write one line each: a local time stamp, the calling
// source file's base name and line, and the values joined without separator. Plain text
// is written verbatim; every other value goes through the value printer (printer.h).
//
// Logging is a switch fixed at start-up (the QZ_ENABLE_LOGGING build setting). Off, the
// delivered configuration: a call costs one load of logEnabled and writes nothing, no
// clock read, no rendering. On: lines go to standard error, each written whole under one
// lock, so lines from different tasks never interleave.
//
// Every log line is written the same way: utils::LogMsg(values...), LogWarn or LogError.
// The first value carries the location named: the line of the statement that logged, or,
// given as utils::LogAt(where, value), a location of the caller's choosing (the error
// reporter names its own caller's line).
#pragma once

#include <atomic>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "qz_scanner/utils/printer.h"

namespace utils {

// Fixed when the package starts; only tests change it, through SetLogSinkForTesting, and
// may do so while other tasks log: hence an atomic, read without the sink's lock (a line
// logged just as the switch turns is written or not, never torn).
extern std::atomic<bool> logEnabled;

// "<base name of the file>:<line>" of a call site; "???:0" when it can't be found.
std::string GetCallerFileLineString(const std::source_location& where = std::source_location::current());

// Tests point the log at a sink of their own (and turn the switch on); an empty
// function restores the build's configuration.
void SetLogSinkForTesting(std::function<void(std::string_view)> sink);

namespace log_detail {

template <typename T>
void appendValue(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*>) {
    out += value;
  } else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, const char>) {
    out += value;
  } else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>) {
    out += value;
  } else {
    out += pp(value);
  }
}

// Composes and writes one line; `color` is the level's terminal colour (unused in the
// line itself).
void logHelper(std::string_view color, const std::source_location& where, const std::string& message);

}  // namespace log_detail

// A log call's first value and the location its line names. It only refers to the value
// (which lives until the end of the logging statement) and renders it when the line is
// written, so a call costs nothing more while logging is off.
class LogAt {
 public:
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, LogAt>)
  LogAt(const T& value, const std::source_location& where = std::source_location::current())
      : where_(where), value_(&value), append_([](std::string& out, const void* v) {
          log_detail::appendValue(out, *static_cast<const T*>(v));
        }) {}
  template <typename T>
  LogAt(const std::source_location& where, const T& value) : LogAt(value, where) {}

  const std::source_location& where() const { return where_; }
  void appendTo(std::string& out) const { append_(out, value_); }

 private:
  std::source_location where_;
  const void* value_;
  void (*append_)(std::string&, const void*);
};

namespace log_detail {

template <typename... Ts>
void log(std::string_view color, const LogAt& first, const Ts&... rest) {
  if (!logEnabled.load(std::memory_order_relaxed)) return;
  std::string message;
  first.appendTo(message);
  (appendValue(message, rest), ...);
  logHelper(color, first.where(), message);
}

inline void logEmpty(std::string_view color, const std::source_location& where) {
  if (logEnabled.load(std::memory_order_relaxed)) logHelper(color, where, std::string());
}

}  // namespace log_detail

template <typename... Ts>
void LogMsg(const LogAt& first, const Ts&... rest) {
  log_detail::log("\33[34m", first, rest...);
}
inline void LogMsg(const std::source_location& where = std::source_location::current()) {
  log_detail::logEmpty("\33[34m", where);
}

template <typename... Ts>
void LogWarn(const LogAt& first, const Ts&... rest) {
  log_detail::log("\33[33m", first, rest...);
}
inline void LogWarn(const std::source_location& where = std::source_location::current()) {
  log_detail::logEmpty("\33[33m", where);
}

template <typename... Ts>
void LogError(const LogAt& first, const Ts&... rest) {
  log_detail::log("\33[31m", first, rest...);
}
inline void LogError(const std::source_location& where = std::source_location::current()) {
  log_detail::logEmpty("\33[31m", where);
}

}  // namespace utils
