/*
 * Renders log events as single logfmt lines and hands each line to a sink. Log drops events below
 * min_, formats the timestamp and line outside the lock, then calls the sink under mu_, so one
 * logger's lines reach its sink one at a time. AppendValue writes values bare or quoted, AppendKey
 * reduces keys to safe bytes, and Stderr supplies a sink writing to standard error.
 */
#include "internal/common/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/common/strings.h"
#include "internal/common/time.h"

namespace zarn::common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  // Reached only by a value outside the three enumerators, which gets the INFO name.
  return "INFO";
}

// True for ASCII controls and space, DEL, the C1 controls, the no-break space, and the Unicode
// blanks and line or paragraph separators listed; any of them forces quoting.
bool IsSpaceOrControl(char32_t r) {
  if (r <= 0x20 || (r >= 0x7F && r <= 0xA0)) return true;
  switch (r) {
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// An empty value is quoted so key= is never written bare; DecodeRune returning 0 marks invalid
// UTF-8, which also forces quoting. A backslash alone does not, since bare values are read
// literally.
bool NeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (size_t i = 0; i < v.size();) {
    char32_t r;
    size_t n = DecodeRune(v, i, &r);
    if (n == 0 || r == '=' || r == '"' || IsSpaceOrControl(r)) return true;
    i += n;
  }
  return false;
}

void AppendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// Appends v as a logfmt value: bare when safe, otherwise in double quotes
// with \" \\ \n \r \t, \xHH for other control bytes and invalid UTF-8, and
// \u00HH for the C1 controls, so that a reader gets the exact bytes back.
void AppendValue(std::string& out, std::string_view v) {
  if (!NeedsQuoting(v)) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (size_t i = 0; i < v.size();) {
    char32_t r;
    size_t n = DecodeRune(v, i, &r);
    if (n == 0) {
      AppendHexByte(out, static_cast<unsigned char>(v[i]));
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // r is below 0x80 here, so the cast gives the single byte itself.
        if (r < 0x20 || r == 0x7F) {
          AppendHexByte(out, static_cast<unsigned char>(r));
        } else if (r >= 0x80 && r <= 0x9F) {
          out += "\\u00";
          out.push_back(kHex[r >> 4]);
          out.push_back(kHex[r & 0xF]);
        } else {
          out.append(v.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
}

// Keys come from code; anything that would break the line becomes '_'.
void AppendKey(std::string& out, std::string_view k) {
  if (k.empty()) {
    out.push_back('_');
    return;
  }
  for (char c : k) {
    const auto u = static_cast<unsigned char>(c);
    // Works per byte, so each byte of a multi-byte character becomes its own '_'; "a b=\"" becomes
    // a_b__.
    out.push_back(u <= 0x20 || u >= 0x7F || c == '=' || c == '"' ? '_' : c);
  }
}

// RFC 3339 with milliseconds and the numeric local offset, e.g.
// 2026-12-15T05:03:43.123+01:00.
std::string FormatLogTime(const Time& t) {
  // The fraction is dropped before formatting so the first 19 characters are date and time and the
  // rest is the zone; milliseconds come from t.Nanoseconds(), so 123456789 gives .123, and a Z
  // zone is rewritten as +00:00.
  const Time whole = Time::FromUnix(t.UnixSeconds(), 0, t.OffsetSeconds());
  std::string base = FormatRFC3339OrClamp(whole);
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03d", t.Nanoseconds() / 1'000'000);
  std::string zone = base.substr(19);
  if (zone == "Z") zone = "+00:00";
  return base.substr(0, 19) + ms + zone;
}

}  // namespace

Logger::Logger(std::function<void(std::string_view)> sink, LogLevel min)
    : sink_(std::move(sink)), min_(min) {}

std::shared_ptr<Logger> Logger::Stderr() {
  return std::make_shared<Logger>([](std::string_view line) {
    // One write per line keeps concurrent writers from interleaving.
    const char* p = line.data();
    size_t left = line.size();
    // Loops because write may take only part of the buffer; an interrupted call is retried and any
    // other error drops the rest of the line.
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  });
}

std::string Logger::FormatLine(std::string_view time, LogLevel level, std::string_view msg,
                               std::initializer_list<LogAttr> attrs) {
  std::string line;
  line.reserve(64 + msg.size());
  line += "time=";
  AppendValue(line, time);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendValue(line, msg);
  for (const LogAttr& a : attrs) {
    line.push_back(' ');
    AppendKey(line, a.key);
    line.push_back('=');
    AppendValue(line, a.value);
  }
  line.push_back('\n');
  return line;
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  // Compares the enum values, so with min_ at kWarn both kWarn and kError pass.
  if (static_cast<int>(level) < static_cast<int>(min_)) return;
  // Formatting happens before taking mu_, so the lock covers only the sink call; an empty sink_
  // discards the line.
  const std::string line = FormatLine(FormatLogTime(Now()), level, msg, attrs);
  std::lock_guard<std::mutex> lk(mu_);
  if (sink_) sink_(line);
}

}  // namespace zarn::common
