// The structured logger: one text line per event on a sink (standard error
// in the process), with time, level, message and key=value attributes in the
// order given. Lines are written whole under a mutex; use from any thread.
#pragma once

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::common {

enum class LogLevel { kInfo = 0, kWarn = 1, kError = 2 };

struct LogAttr {
  std::string key;
  std::string value;
};

// Line format (logfmt):
//   time=2026-12-15T05:03:43.123+00:00 level=INFO msg="zarn registry listening" addr=127.0.0.1:8500 probe=true
// A value is quoted (with \" \\ \n \r \t and \xHH escapes) when it is empty
// or holds a blank, '=', '"', a control byte or invalid UTF-8, so every line
// parses back unambiguously. Messages below the minimum level are dropped.
class Logger {
 public:
  // Writes to the given sink function (one call per whole line, newline
  // included).
  explicit Logger(std::function<void(std::string_view)> sink, LogLevel min = LogLevel::kInfo);
  // Writes to standard error.
  static std::shared_ptr<Logger> Stderr();

  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs);
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(LogLevel::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(LogLevel::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(LogLevel::kError, msg, attrs);
  }

  // Renders one line without writing it (for tests and the sink).
  static std::string FormatLine(std::string_view time, LogLevel level, std::string_view msg,
                                std::initializer_list<LogAttr> attrs);

 private:
  std::mutex mu_;
  std::function<void(std::string_view)> sink_;
  LogLevel min_;
};

}  // namespace zarn::common
