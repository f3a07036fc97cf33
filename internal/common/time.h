// Instants with nanosecond precision that carry a zone offset, durations, and
// RFC 3339 text. Plain values: safe to copy and use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::common {

// A signed span of time in nanoseconds.
using Duration = std::chrono::nanoseconds;

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMillisecond{1'000'000};
inline constexpr Duration kSecond{1'000'000'000};
inline constexpr Duration kMinute = 60 * kSecond;
inline constexpr Duration kHour = 60 * kMinute;

// An instant: seconds since the Unix epoch plus nanoseconds, with the zone
// offset it is displayed in. The default value is the zero time
// 0001-01-01T00:00:00Z, which marks a time never set. A time read from the
// system clock also carries a monotonic reading, used by Sub when both sides
// have one (so wall-clock jumps do not disturb elapsed-time arithmetic).
class Time {
 public:
  Time() = default;

  // The instant unix_sec + nsec (0 <= nsec < 1e9 after normalisation)
  // displayed at offset_sec east of UTC.
  static Time FromUnix(int64_t unix_sec, int64_t nsec, int32_t offset_sec = 0);

  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanoseconds() const { return nsec_; }  // 0..999999999
  int32_t OffsetSeconds() const { return offset_; }
  // Nanoseconds since the epoch, saturating at the int64 limits.
  int64_t UnixNanos() const;

  bool IsZero() const;

  // The same instant shown in UTC, or in the process's local zone.
  Time UTC() const;
  Time Local() const;
  Time WithOffset(int32_t offset_sec) const;

  // t + d (the monotonic reading moves along when present).
  Time Add(Duration d) const;
  // t - u as a signed duration that saturates at its limits. Uses the
  // monotonic readings when both times carry one.
  Duration Sub(const Time& u) const;

  // Instant comparisons; the offset plays no part.
  bool Before(const Time& u) const;
  bool After(const Time& u) const;
  bool Equal(const Time& u) const;

  // Exact equality of instant, offset and monotonic presence; for tests.
  bool operator==(const Time& o) const = default;

  // Calendar fields in the time's own offset.
  int64_t Year() const;

  bool HasMonotonic() const { return has_mono_; }
  int64_t MonotonicNanos() const { return mono_; }
  Time StripMonotonic() const {
    Time t = *this;
    t.has_mono_ = false;
    t.mono_ = 0;
    return t;
  }
  Time WithMonotonic(int64_t mono_ns) const {
    Time t = *this;
    t.has_mono_ = true;
    t.mono_ = mono_ns;
    return t;
  }

 private:
  int64_t sec_ = -62135596800;  // 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
  bool has_mono_ = false;
  int64_t mono_ = 0;
};

// The current time in the process's local zone, with a monotonic reading.
Time Now();

// A clock: a function returning the current time. An empty function means
// the system clock (Now).
using Clock = std::function<Time()>;
inline Time ReadClock(const Clock& c) { return c ? c() : Now(); }

// RFC 3339 with the fraction trimmed of trailing zeros (none when zero) and
// the time's own offset ("Z" for offset 0), e.g. 2025-01-02T02:04:05.12Z or
// 2026-10-10T09:21:44+02:00. Returns nullopt when the year lies outside
// 0..9999 (such a time has no RFC 3339 form).
std::optional<std::string> FormatRFC3339(const Time& t);
// As FormatRFC3339, for callers whose times are known to be in range; a time
// out of range is written with its year clamped (never used for stored data).
std::string FormatRFC3339OrClamp(const Time& t);

// Parses RFC 3339: YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm).
// Fields are range-checked (day against month and leap year, hour < 24,
// minute and second < 60, offset hour < 24). A fraction of more than nine
// digits is truncated to nanoseconds. On failure returns nullopt and, when
// err is given, a short description.
std::optional<Time> ParseRFC3339(std::string_view text, std::string* err = nullptr);

// Go-style duration text for flags: "45s", "1m30s", "1.5h", "-2m", "0";
// units ns, us, µs, ms, s, m, h. Returns nullopt on malformed text or
// overflow.
std::optional<Duration> ParseDuration(std::string_view text);
// The inverse, Go-style ("1m30s", "24h0m0s", "250ms", "0s").
std::string FormatDuration(Duration d);

}  // namespace zarn::common
