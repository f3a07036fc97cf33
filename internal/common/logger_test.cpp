/*
 * Tests the logger with ParseLine, a strict reader of the logfmt lines it writes. FormatLine
 * output is compared with exact strings and parsed back for a list of awkward values; Log is
 * checked through a capturing sink for level filtering, the timestamp shape, and whole lines under
 * concurrent use.
 */
#include "internal/common/logger.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/common/strings.h"
#include "internal/common/time.h"

namespace zarn::common {
namespace {

using std::string_literals::operator""s;

// Accepts lowercase hex only, the form the logger writes; any other character gives -1 and fails
// the parse.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A strict logfmt reader: key=value pairs separated by one blank, values
// bare (no blank, '"' or '=') or quoted with the logger's escapes. Returns
// nullopt for anything malformed.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseLine(std::string_view line) {
  // The line must end in exactly one newline and hold no other, since a raw newline inside a value
  // would split the event.
  if (line.empty() || line.back() != '\n') return std::nullopt;
  line.remove_suffix(1);
  if (line.find('\n') != std::string_view::npos) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t eq = line.find('=', i);
    // A missing '=' or an empty key (the '=' right at i) is malformed.
    if (eq == std::string_view::npos || eq == i) return std::nullopt;
    std::string key(line.substr(i, eq - i));
    if (key.find_first_of(" \"") != std::string::npos) return std::nullopt;
    i = eq + 1;
    std::string value;
    // Inside quotes a raw byte below 0x20 is rejected because the logger escapes all of them;
    // other bytes, invalid UTF-8 included, are copied.
    if (i < line.size() && line[i] == '"') {
      ++i;
      for (;;) {
        if (i >= line.size()) return std::nullopt;
        char c = line[i++];
        if (c == '"') break;
        if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
        if (c != '\\') {
          value.push_back(c);
          continue;
        }
        if (i >= line.size()) return std::nullopt;
        char e = line[i++];
        switch (e) {
          case '"': value.push_back('"'); break;
          case '\\': value.push_back('\\'); break;
          case 'n': value.push_back('\n'); break;
          case 'r': value.push_back('\r'); break;
          case 't': value.push_back('\t'); break;
          case 'x': {
            if (i + 2 > line.size()) return std::nullopt;
            int h = HexDigit(line[i]), l = HexDigit(line[i + 1]);
            if (h < 0 || l < 0) return std::nullopt;
            value.push_back(static_cast<char>(h * 16 + l));
            i += 2;
            break;
          }
          case 'u': {
            if (i + 4 > line.size() || line.substr(i, 2) != "00") return std::nullopt;
            int h = HexDigit(line[i + 2]), l = HexDigit(line[i + 3]);
            if (h < 0 || l < 0) return std::nullopt;
            const int cp = h * 16 + l;  // C1 controls only: two UTF-8 bytes
            value.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            value.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            i += 4;
            break;
          }
          default:
            return std::nullopt;
        }
      }
    } else {
      // Bare values are taken literally with no unescaping, which is why a value such as \x41 may
      // be written bare and still read back unchanged.
      size_t end = line.find(' ', i);
      if (end == std::string_view::npos) end = line.size();
      value = std::string(line.substr(i, end - i));
      if (value.empty() || value.find_first_of("\"=") != std::string::npos) return std::nullopt;
      i = end;
    }
    out.emplace_back(std::move(key), std::move(value));
    // Pairs must be separated by exactly one blank.
    if (i < line.size()) {
      if (line[i] != ' ') return std::nullopt;
      ++i;
    }
  }
  return out;
}

// The message holds blanks and is quoted; an empty value is written as "" rather than nothing.
TEST(LoggerTest, FormatLine) {
  EXPECT_EQ(Logger::FormatLine("2026-12-15T05:03:43.123+00:00", LogLevel::kInfo,
                               "zarn registry listening",
                               {{"addr", "127.0.0.1:8500"}, {"probe", "true"}}),
            "time=2026-12-15T05:03:43.123+00:00 level=INFO msg=\"zarn registry listening\" "
            "addr=127.0.0.1:8500 probe=true\n");
  EXPECT_EQ(Logger::FormatLine("t", LogLevel::kWarn, "close", {{"err", ""}}),
            "time=t level=WARN msg=close err=\"\"\n");
  EXPECT_EQ(Logger::FormatLine("t", LogLevel::kError, "x", {{"path", "/a b/c"}}),
            "time=t level=ERROR msg=x path=\"/a b/c\"\n");
}

// Each value goes in err between msg and a plain k=v pair, so a quoting mistake shows as a count
// other than five or a damaged neighbour. The list covers quotes, backslashes, newlines, NUL,
// controls, invalid UTF-8, non-ASCII text, Unicode blanks, a C1 control, escape look-alikes, a
// leading blank and a lone '='.
TEST(LoggerTest, ValuesParseBackExactly) {
  const std::string values[] = {
      "",
      "plain",
      "two words",
      "a=b",
      "say \"hi\"",
      "back\\slash",
      "\\\"",
      "line\nbreak\r\n",
      "tab\there",
      "nul\0byte"s,
      "\x01\x1f\x7f",
      "bad \xff\xfe utf8 \xe2\x80",
      "caf\u00e9 \u4e16\u754c",
      "nbsp\u00a0inside",
      "line\u2028sep",
      "c1\u0085ctl",
      "registry: save: context deadline exceeded",
      "a2a error -32602: invalid \"nodeId\"",
      "\\x41",
      "\\u0085",
      " leading",
      "=",
  };
  for (const std::string& v : values) {
    std::string line = Logger::FormatLine("2026-01-01T00:00:00.000+00:00", LogLevel::kWarn,
                                          "registry persistence failed", {{"err", v}, {"k", "v"}});
    auto parsed = ParseLine(line);
    ASSERT_TRUE(parsed.has_value()) << Quote(line);
    ASSERT_EQ(parsed->size(), 5u) << Quote(line);
    EXPECT_EQ((*parsed)[1], (std::pair<std::string, std::string>{"level", "WARN"}));
    EXPECT_EQ((*parsed)[2].second, "registry persistence failed");
    EXPECT_EQ((*parsed)[3].first, "err");
    EXPECT_EQ((*parsed)[3].second, v) << Quote(line);
    EXPECT_EQ((*parsed)[4].second, "v");
  }
  // Keys that would break the line are made safe.
  auto parsed = ParseLine(Logger::FormatLine("t", LogLevel::kInfo, "m", {{"a b=\"", "1"}, {"", "2"}}));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)[3].first, "a_b__");
  EXPECT_EQ((*parsed)[4].first, "_");
}

TEST(LoggerTest, LogWritesTimedLinesAboveTheMinimum) {
  std::vector<std::string> lines;
  // With the minimum at kWarn, the Info call never reaches the sink, leaving two captured lines.
  Logger log([&](std::string_view l) { lines.emplace_back(l); }, LogLevel::kWarn);
  log.Info("dropped");
  log.Warn("close registry store", {{"err", "disk full"}});
  log.Error("registry stopped", {{"err", "listen: address in use"}});
  ASSERT_EQ(lines.size(), 2u);
  auto first = ParseLine(lines[0]);
  ASSERT_TRUE(first.has_value()) << lines[0];
  ASSERT_EQ(first->size(), 4u);
  EXPECT_EQ((*first)[0].first, "time");
  EXPECT_EQ((*first)[1].second, "WARN");
  EXPECT_EQ((*first)[3].second, "disk full");
  EXPECT_EQ((*ParseLine(lines[1]))[1].second, "ERROR");

  // Milliseconds and a numeric offset: the process's local offset.
  const std::string& ts = (*first)[0].second;
  // 29 characters: 19 for date and time, 4 for the dot and milliseconds, 6 for the signed offset.
  ASSERT_EQ(ts.size(), 29u) << ts;
  EXPECT_EQ(ts[19], '.');
  EXPECT_TRUE(ts[23] == '+' || ts[23] == '-') << ts;
  auto t = ParseRFC3339(ts);
  ASSERT_TRUE(t.has_value()) << ts;
  EXPECT_EQ(t->Nanoseconds() % 1'000'000, 0);
  // The written offset must equal the one Local() reports for the same instant.
  EXPECT_EQ(t->OffsetSeconds(), t->Local().OffsetSeconds());
}

TEST(LoggerTest, ConcurrentLinesStayWhole) {
  std::vector<std::string> lines;
  // lines has no lock of its own: the sink is called under the logger's mutex, so the four
  // threads' 400 appends never overlap and each captured line must parse whole.
  Logger log([&](std::string_view l) { lines.emplace_back(l); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) log.Info("registry health change", {{"node", std::to_string(t)}});
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& l : lines) EXPECT_TRUE(ParseLine(l).has_value()) << l;
}

}  // namespace
}  // namespace zarn::common
