// Diagnostic logging.
//
// LogMsg, LogWarn and LogError write one line each: a local time stamp, the calling
// source file's base name and line, and the values joined without separator. Plain text
// is written verbatim; every other value goes through the value printer (printer.h).
//
// Logging is a switch fixed at start-up (the QZ_ENABLE_LOGGING build setting). Off, the
// delivered configuration: a call costs one test of logEnabled and writes nothing, no
// clock read, no rendering. On: lines go to standard error, each written whole under one
// lock, so lines from different tasks never interleave.
//
// The call-site trick: LogMsg is a class template whose constructor takes the values and
// a defaulted std::source_location, so the location named is the statement that logged.
// One consequence: a statement whose only argument is a bare name, `LogMsg(x);`, declares
// a variable x; write `LogMsg{x};` there.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "qz_scanner/utils/printer.h"

namespace utils {

// Fixed when the package starts; only tests change it, through SetLogSinkForTesting.
extern bool logEnabled;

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

template <typename... Ts>
void log(std::string_view color, const std::source_location& where, const Ts&... values) {
  std::string message;
  (appendValue(message, values), ...);
  logHelper(color, where, message);
}

}  // namespace log_detail

template <typename... Ts>
struct LogMsg {
  LogMsg(const Ts&... values, const std::source_location& where = std::source_location::current()) {
    if (!logEnabled) return;
    log_detail::log("\33[34m", where, values...);
  }
};
template <typename... Ts>
LogMsg(const Ts&...) -> LogMsg<Ts...>;

template <typename... Ts>
struct LogWarn {
  LogWarn(const Ts&... values, const std::source_location& where = std::source_location::current()) {
    if (!logEnabled) return;
    log_detail::log("\33[33m", where, values...);
  }
};
template <typename... Ts>
LogWarn(const Ts&...) -> LogWarn<Ts...>;

template <typename... Ts>
struct LogError {
  LogError(const Ts&... values, const std::source_location& where = std::source_location::current()) {
    if (!logEnabled) return;
    log_detail::log("\33[31m", where, values...);
  }
};
template <typename... Ts>
LogError(const Ts&...) -> LogError<Ts...>;

// Logs with an explicit location: the error reporter names its own caller's line.
template <typename... Ts>
void LogErrorAt(const std::source_location& where, const Ts&... values) {
  if (!logEnabled) return;
  log_detail::log("\33[31m", where, values...);
}

}  // namespace utils
