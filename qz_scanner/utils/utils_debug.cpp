/*
 * Formats and writes log lines: a local time stamp, the caller's file base name and line, then the
 * message, written whole under the sink's lock to standard error or to a test's sink. The sink is
 * a never-destroyed static, so logging still works during exit; tests flip the enable switch when
 * they install or clear a sink.
 */
#include "qz_scanner/utils/utils_debug.h"

#include <cstdio>
#include <ctime>

#include "qz_build_settings.h"
#include "qz_scanner/base/mutex.h"
#include "qz_scanner/base/no_destructor.h"
#include "qz_scanner/platform/clock.h"

namespace utils {

std::atomic<bool> logEnabled = build_settings::kLoggingEnabled;

namespace {

// Where lines go; its lock makes each line one write.
struct LogSink {
  base::Mutex mu;
  std::function<void(std::string_view)> testSink GUARDED_BY(mu);  // empty: standard error
};

LogSink& logSink() {
  static base::NoDestructor<LogSink> sink;  // never destroyed: tasks may log during exit
  return *sink;
}

std::string_view baseName(const char* path) {
  if (path == nullptr || *path == '\0') return "???";
  std::string_view p(path);
  auto slash = p.find_last_of("/\\");
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string getLogTimeString() {
  std::tm local = platform::LocalTime(std::time(nullptr));
  char buf[64];
  // tm counts years from 1900 and months from 0, hence the offsets; 124 and 0 print as 2024/01.
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

std::string fileLine(const std::source_location& where) {
  std::string_view file = baseName(where.file_name());
  unsigned line = file == "???" ? 0 : where.line();
  return std::string(file) + ":" + std::to_string(line);
}

}  // namespace

std::string GetCallerFileLineString(const std::source_location& where) { return fileLine(where); }

void SetLogSinkForTesting(std::function<void(std::string_view)> sink) {
  LogSink& s = logSink();
  base::MutexLock lock(s.mu);
  // Installing a sink forces logging on; clearing it returns the switch to the build setting,
  // under the same lock that guards the sink.
  logEnabled.store(sink ? true : build_settings::kLoggingEnabled, std::memory_order_relaxed);
  s.testSink = std::move(sink);
}

namespace log_detail {

void logHelper(std::string_view /*color*/, const std::source_location& where, const std::string& message) {
  std::string line = getLogTimeString();
  line += ' ';
  line += fileLine(where);
  line += ": ";
  line += message;
  // A newline is added only when missing, so a message ending in '\n' is not doubled.
  if (line.empty() || line.back() != '\n') line += '\n';

  LogSink& s = logSink();
  base::MutexLock lock(s.mu);
  if (s.testSink) {
    s.testSink(line);
    return;
  }
  // One write per line; a failing write is ignored.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace log_detail

}  // namespace utils
