/*
 * Checks the Time value type and its text forms against fixed cases: the zero time, nanosecond
 * normalisation in FromUnix, RFC 3339 formatting and parsing, saturating Add and Sub, monotonic
 * readings, the process-local zone, and Go-style duration text. Most tests are tables of inputs
 * and expected outputs, walked by a loop that tags each failure with its input. The parse tests
 * also format every result, so each accepted text is checked to round-trip to its canonical form.
 * Only the Now() checks and LocalUsesProcessZone depend on the host clock and zone.
 */
#include "internal/common/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace zarn::common {
namespace {

// Extreme int64 values, used both as second counts and as nanosecond durations to probe saturation
// and overflow.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  // The default instant lies in year 1, so the Unix epoch is an ordinary set time and not the zero
  // time.
  EXPECT_EQ(zero.Year(), 1);
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Time::FromUnix(0, 0).IsZero());
  // The zero instant shown at another offset is still the zero time.
  EXPECT_TRUE(zero.WithOffset(3600).IsZero());
}

// Nanoseconds outside 0..999999999 are carried into seconds with floor semantics, so a negative
// count borrows a whole second: 0 s and -1 ns become -1 s plus 999999999 ns.
TEST(TimeTest, FromUnixNormalisesNanoseconds) {
  // The kMin case shows the carry cannot overflow: -9223372036854775808 ns floors to -9223372037 s
  // with a remainder of 145224192 ns.
  struct Case {
    int64_t sec, nsec, want_sec;
    int32_t want_nsec;
  } cases[] = {
      {0, 1'500'000'000, 1, 500'000'000},
      {0, -1, -1, 999'999'999},
      {10, -2'000'000'000, 8, 0},
      {5, 999'999'999, 5, 999'999'999},
      {0, kMin, -9223372037, 145'224'192},
  };
  for (const auto& c : cases) {
    Time t = Time::FromUnix(c.sec, c.nsec);
    EXPECT_EQ(t.UnixSeconds(), c.want_sec) << c.sec << " " << c.nsec;
    EXPECT_EQ(t.Nanoseconds(), c.want_nsec) << c.sec << " " << c.nsec;
  }
}

// The fraction is trimmed, so 100 ns prints as .0000001. An offset shifts the wall fields: +01:00
// shows 03:04:05, and -05:30 crosses midnight back to 2025-01-01T20:34:05. Years 0 and 9999 mark
// the two ends of the formattable range.
TEST(TimeTest, FormatRFC3339) {
  // 2025-01-02T02:04:05Z
  constexpr int64_t kT = 1735783445;
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {Time::FromUnix(kT, 0), "2025-01-02T02:04:05Z"},
      {Time::FromUnix(kT, 120'000'000), "2025-01-02T02:04:05.12Z"},
      {Time::FromUnix(kT, 1), "2025-01-02T02:04:05.000000001Z"},
      {Time::FromUnix(kT, 100), "2025-01-02T02:04:05.0000001Z"},
      {Time::FromUnix(kT, 0, 3600), "2025-01-02T03:04:05+01:00"},
      {Time::FromUnix(kT, 0, -(5 * 3600 + 30 * 60)), "2025-01-01T20:34:05-05:30"},
      {Time::FromUnix(kT, 500'000'000, 14 * 3600), "2025-01-02T16:04:05.5+14:00"},
      {Time::FromUnix(0, 0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(-1, 0), "1969-12-31T23:59:59Z"},
      {Time::FromUnix(951782400, 0), "2000-02-29T00:00:00Z"},
      {Time::FromUnix(253402300799, 999'999'999), "9999-12-31T23:59:59.999999999Z"},
      {Time::FromUnix(-62167219200, 0), "0000-01-01T00:00:00Z"},
      // A zone offset with seconds is shown at whole minutes, so the text
      // still names the same instant.
      {Time::FromUnix(0, 0, 561), "1970-01-01T00:09:00+00:09"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.want);
    // Every in-range time must format identically through both functions, so the clamping variant
    // differs only out of range.
    EXPECT_EQ(FormatRFC3339OrClamp(c.t), c.want);
  }
}

TEST(TimeTest, FormatOutOfRangeYears) {
  // Adding the most negative duration moves the zero time back about 292 years, to a year below 0.
  Time far_past = Time().Add(Duration(kMin));
  Time far_future = Time::FromUnix(253402300800, 0);  // 10000-01-01
  Time before_zero = Time::FromUnix(-62167219201, 0);  // -0001-12-31T23:59:59
  EXPECT_EQ(FormatRFC3339(far_future), std::nullopt);
  EXPECT_EQ(FormatRFC3339(before_zero), std::nullopt);
  EXPECT_EQ(FormatRFC3339(far_past), std::nullopt);
  // Clamping changes only the year: 10000-01-01 prints as 9999-01-01, keeping its month, day and
  // clock fields.
  EXPECT_EQ(FormatRFC3339OrClamp(far_future), "9999-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339OrClamp(before_zero).substr(0, 4), "0000");
  // Extreme instants stay well defined.
  Time max = Time::FromUnix(kMax, 999'999'999);
  Time min = Time::FromUnix(kMin, 0);
  EXPECT_GT(max.Year(), 9999);
  EXPECT_LT(min.Year(), 0);
  EXPECT_EQ(FormatRFC3339(max.WithOffset(3600)), std::nullopt);
  EXPECT_EQ(FormatRFC3339(min.WithOffset(-3600)), std::nullopt);
}

// Each case gives the instant in UTC seconds plus the offset kept for display. The offset is
// subtracted from the wall fields, so 03:04:05+01:00 is the same second as 02:04:05Z. The
// ten-digit fraction ending in 9 shows truncation rather than rounding: it yields 1 ns.
TEST(TimeTest, ParseRFC3339Valid) {
  struct Case {
    const char* text;
    int64_t sec;
    int32_t nsec;
    int32_t offset;
    const char* formatted;  // nullptr: same as text
  } cases[] = {
      {"2025-01-02T03:04:05+01:00", 1735783445, 0, 3600, nullptr},
      {"2025-01-02T02:04:05Z", 1735783445, 0, 0, nullptr},
      {"2025-01-02T02:04:05.12Z", 1735783445, 120'000'000, 0, nullptr},
      {"2025-01-02T02:04:05.120000000Z", 1735783445, 120'000'000, 0, "2025-01-02T02:04:05.12Z"},
      {"2025-01-02T02:04:05.0000000019Z", 1735783445, 1, 0, "2025-01-02T02:04:05.000000001Z"},
      {"2025-01-02T02:04:05+00:00", 1735783445, 0, 0, "2025-01-02T02:04:05Z"},
      {"2025-01-01T21:04:05-05:00", 1735783445, 0, -18000, nullptr},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0, nullptr},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0, nullptr},
      {"2024-02-29T23:59:59+23:59", 1709251199 - (23 * 3600 + 59 * 60), 0, 86340, nullptr},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0, nullptr},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999'999'999, 0, nullptr},
  };
  for (const auto& c : cases) {
    std::string err;
    auto t = ParseRFC3339(c.text, &err);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << err;
    EXPECT_EQ(t->UnixSeconds(), c.sec) << c.text;
    EXPECT_EQ(t->Nanoseconds(), c.nsec) << c.text;
    EXPECT_EQ(t->OffsetSeconds(), c.offset) << c.text;
    EXPECT_EQ(FormatRFC3339(*t), c.formatted ? c.formatted : c.text);
  }
  // The zero time's own text parses back to a value IsZero accepts, so an unset time survives a
  // text round trip.
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

// Each refusal must also fill err. The parser is strict about the case of T and Z, the colon in
// the offset, the exact digit count of each field and trailing bytes. It also enforces calendar
// validity, including the 1900 century rule.
TEST(TimeTest, ParseRFC3339Invalid) {
  const char* cases[] = {
      "",
      "2025-01-02",
      "2025-01-02T02:04:05",          // no zone
      "2025-01-02 02:04:05Z",         // blank separator
      "2025-01-02t02:04:05Z",
      "2025-01-02T02:04:05z",
      "2025-01-02T02:04:05.Z",        // no fraction digits
      "2025-01-02T02:04:05,1Z",
      "2025-01-02T02:04:05Zjunk",
      "2025-01-02T02:04:05+01:00 ",
      "2025-01-02T02:04:05+0100",
      "2025-01-02T02:04:05+1:00",
      "2025-01-02T02:04:05+24:00",
      "2025-01-02T02:04:05+01:60",
      "2025-13-02T02:04:05Z",
      "2025-00-02T02:04:05Z",
      "2025-01-00T02:04:05Z",
      "2025-01-32T02:04:05Z",
      "2025-02-29T02:04:05Z",         // not a leap year
      "1900-02-29T02:04:05Z",
      "2025-04-31T02:04:05Z",
      "2025-01-02T24:00:00Z",
      "2025-01-02T02:60:05Z",
      "2025-01-02T02:04:60Z",
      "+025-01-02T02:04:05Z",
      "2025-1-02T02:04:05Z",
      "20250-01-02T02:04:05Z",
      "2025-01-02T02:04:5Z",
      "2025-01-02T02:04:05.1.2Z",
  };
  for (const char* text : cases) {
    std::string err;
    EXPECT_EQ(ParseRFC3339(text, &err), std::nullopt) << text;
    EXPECT_FALSE(err.empty()) << text;
  }
}

// a and b are 600 ns apart although b is displayed at +02:00, because Sub compares instants only.
// Add keeps the offset and carries into seconds: 100 s + 500 ns minus 1 s + 501 ns gives 98 s +
// 999999999 ns.
TEST(TimeTest, SubAndAdd) {
  Time a = Time::FromUnix(100, 500);
  Time b = Time::FromUnix(99, 999'999'900, 7200);
  EXPECT_EQ(a.Sub(b), Duration(600));
  EXPECT_EQ(b.Sub(a), Duration(-600));
  EXPECT_EQ(b.Add(Duration(600)).UnixSeconds(), 100);
  EXPECT_EQ(b.Add(Duration(600)).Nanoseconds(), 500);
  EXPECT_EQ(b.Add(Duration(600)).OffsetSeconds(), 7200);
  EXPECT_EQ(a.Add(-kSecond - Duration(501)).Nanoseconds(), 999'999'999);
  EXPECT_EQ(a.Add(-kSecond - Duration(501)).UnixSeconds(), 98);

  // Saturation at the duration's limits.
  Time zero;
  // Year 1 to year 9999 is far more than the roughly 292 years an int64 of nanoseconds holds, so
  // both directions clamp.
  Time far = Time::FromUnix(253402300799, 0);
  EXPECT_EQ(far.Sub(zero), Duration(kMax));
  EXPECT_EQ(zero.Sub(far), Duration(kMin));
  // The zero time minus a long duration is still a well-defined instant.
  Time before = zero.Add(-Duration(kMax));
  EXPECT_TRUE(before.Before(zero));
  EXPECT_EQ(zero.Sub(before), Duration(kMax));
  // Adding past the largest second count clamps the seconds at kMax instead of wrapping negative.
  Time end = Time::FromUnix(kMax, 0).Add(Duration(kMax));
  EXPECT_EQ(end.UnixSeconds(), kMax);
}

// b's wall clock is 100 s behind a's. Yet with both readings present, Sub gives the 3000 ns
// between readings, and Before orders by the readings too.
TEST(TimeTest, MonotonicReadings) {
  Time a = Time::FromUnix(1000, 0).WithMonotonic(5'000);
  // A wall-clock jump between the readings does not disturb Sub.
  Time b = Time::FromUnix(900, 0).WithMonotonic(8'000);
  EXPECT_EQ(b.Sub(a), Duration(3'000));
  EXPECT_TRUE(a.Before(b));
  // Only one side with a reading: wall clock.
  EXPECT_EQ(b.StripMonotonic().Sub(a), -100 * kSecond);
  Time c = a.Add(kSecond);
  EXPECT_TRUE(c.HasMonotonic());
  EXPECT_EQ(c.MonotonicNanos(), 5'000 + 1'000'000'000);
  EXPECT_EQ(c.Sub(a), kSecond);
  // Converting to UTC drops the reading, as StripMonotonic does. With only one side carrying a
  // reading, Sub falls back to wall time and gives -100 s.
  EXPECT_FALSE(a.UTC().HasMonotonic());
  // A difference of readings saturates just as wall-clock subtraction does.
  EXPECT_EQ(a.WithMonotonic(kMin).Sub(a.WithMonotonic(kMax)), Duration(kMin));

  // Successive Now calls carry readings, and the later minus the earlier is never negative.
  Time now1 = Now();
  Time now2 = Now();
  EXPECT_TRUE(now1.HasMonotonic());
  EXPECT_GE(now2.Sub(now1).count(), 0);
}

// The expected offset comes from the C library's localtime_r for the same second, so the test
// holds in whatever zone the host runs. Local changes only the offset: Equal holds, and UTC()
// returns a value exactly equal to t, since neither carries a monotonic reading.
TEST(TimeTest, LocalUsesProcessZone) {
  Time t = Time::FromUnix(1735783445, 0);
  time_t tt = 1735783445;
  struct tm tm {};
  ASSERT_NE(localtime_r(&tt, &tm), nullptr);
  Time local = t.Local();
  EXPECT_EQ(local.OffsetSeconds(), tm.tm_gmtoff);
  EXPECT_TRUE(local.Equal(t));
  EXPECT_EQ(local.UTC(), t);
  EXPECT_EQ(Now().OffsetSeconds(), Now().Local().OffsetSeconds());
}

// A bare number needs a unit unless it is a signed or unsigned 0. A fraction may have digits on
// one side of the point, but not on neither side. Both the micro sign U+00B5 and Greek mu U+03BC
// spell microseconds. The limits are exact: kMax parses in ns or h/m/s form, and one more
// nanosecond or hour is refused.
TEST(TimeTest, ParseDuration) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"45s", 45'000'000'000},
      {"1m30s", 90'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"-2m", -120'000'000'000},
      {"24h", 86'400'000'000'000},
      {"250ms", 250'000'000},
      {"1us", 1'000},
      {"1\u00b5s", 1'000},
      {"1\u03bcs", 1'000},
      {"3ns", 3},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"1h1m1s1ms1us1ns", 3'661'001'001'001},
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"2562047h47m16.854775807s", kMax},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(d->count(), c.want) << c.text;
  }
  const char* bad[] = {"",     "-",     "s",    "1",     "1x",   ".s",   "1.2.3s", "45 s",
                       " 45s", "45s ",  "1e3s", "--1s",  "9223372036854775808ns",
                       "2562048h", "-9223372036854775809ns", "1d"};
  for (const char* text : bad) EXPECT_EQ(ParseDuration(text), std::nullopt) << text;
}

// Below a second the output uses the largest fitting unit with a trimmed fraction. From a minute
// up it always writes h, m and s, so 24 hours prints as 24h0m0s. Each value except kMin is also
// checked to parse back to itself.
TEST(TimeTest, FormatDuration) {
  struct Case {
    int64_t d;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1'100, "1.1\u00b5s"},
      {2'200'000, "2.2ms"},
      {250'000'000, "250ms"},
      {45'000'000'000, "45s"},
      {30'000'000'000, "30s"},
      {90'000'000'000, "1m30s"},
      {86'400'000'000'000, "24h0m0s"},
      {3'600'000'000'000, "1h0m0s"},
      {5'400'500'000'000, "1h30m0.5s"},
      {-120'000'000'000, "-2m0s"},
      {-1, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(Duration(c.d)), c.want);
    if (c.d != kMin) {
      EXPECT_EQ(ParseDuration(FormatDuration(Duration(c.d))), Duration(c.d));
    }
  }
}

}  // namespace
}  // namespace zarn::common
