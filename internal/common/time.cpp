/*
 * Time holds an instant as Unix seconds plus nanoseconds in [0, 1e9), a display offset in seconds,
 * and, when has_mono_ is set, a monotonic nanosecond reading that Now fills in. Sub, Before, After
 * and Equal use the monotonic readings only when both operands carry one, and the wall fields
 * otherwise. Output goes through FieldsAt and CivilFromDays to fixed-width RFC 3339 text, and
 * ParseRFC3339 goes the other way through DaysFromCivil. ParseDuration and FormatDuration convert
 * between signed nanosecond counts and text such as "1h30m0.5s", and fail or saturate rather than
 * overflow.
 */
#include "internal/common/time.h"

#include <time.h>

#include <cstdio>
#include <limits>

namespace zarn::common {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

// The sum can overflow only when a and b share a sign, so the sign of b picks which end to pin to.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// Narrows 128-bit intermediate values, such as seconds times 1e9 or differences of readings, to
// int64, pinning them at the ends.
int64_t Saturate(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Rounds toward negative infinity, unlike /. FloorDiv(-1, 400) is -1, while -1 / 400 is 0. The era
// math needs this for years before 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date. Works for any year
// whose day count fits in int64 (far beyond what an int64 of seconds reaches).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so the leap day comes last and January and February belong to
  // the year before. For 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306, doe = 135080. Then
  // 4*146097 + 135080 = 719468, which the return subtracts to give 0.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;                                   // [0, 399]
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // [0, 146096]
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

// The inverse of DaysFromCivil, also on March-based years. z = 0 gives era 4, doe 135080, yoe 369,
// doy 306, mp 10, so the month is 1, the day is 1 and the year is 1600 + 369 + 1 = 1970.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;                                  // [0, 146096]
  // The subtractions take out the leap days, so dividing by 365 gives the year within the 400-year
  // era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);           // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                // [0, 11]
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{era * 400 + yoe + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// month must be 1..12, since it indexes kDays directly.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// The zone offset of the process's local zone at the given instant; 0 when
// the platform cannot tell (instants far outside time_t's calendar range).
int32_t LocalOffsetAt(int64_t unix_sec) {
  time_t tt = static_cast<time_t>(unix_sec);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  // tm_gmtoff is the BSD/glibc field for the seconds east of UTC at that instant, so daylight
  // saving time is taken into account.
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Broken-down wall-clock fields of t at the given offset.
struct Fields {
  int64_t year;
  int month, day, hour, minute, second;
};

Fields FieldsAt(int64_t sec, int32_t offset) {
  // Adding in 128 bits keeps sec near the int64 ends plus an offset from overflowing.
  const __int128 local = static_cast<__int128>(sec) + offset;
  // local fits comfortably in int64 after dividing by a day.
  __int128 days = local / kSecondsPerDay;
  __int128 rem = local % kSecondsPerDay;
  // Moves rounding toward floor: local = -1 gives day -1 and rem 86399, which is
  // 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  const Civil c = CivilFromDays(static_cast<int64_t>(days));
  const int r = static_cast<int>(rem);
  return Fields{c.year, c.month, c.day, r / 3600, (r / 60) % 60, r % 60};
}

// Writes v (0 <= v < 10^width) as exactly `width` decimal digits.
void PutDigits(char* p, int v, int width) {
  // Fills from the right, so values with fewer digits get leading zeros.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

std::string Render(const Time& t, bool clamp, bool* out_of_range) {
  int32_t offset = t.OffsetSeconds();
  // The text carries the offset in whole minutes only, so the instant is
  // shown at the offset truncated to minutes to keep the text exact.
  if (offset <= -kSecondsPerDay || offset >= kSecondsPerDay) offset = 0;
  // % truncates toward zero, so -3661 becomes -3660 and 3601 becomes 3600. The fields are then
  // computed at that offset.
  offset -= offset % 60;
  Fields f = FieldsAt(t.UnixSeconds(), offset);
  *out_of_range = f.year < 0 || f.year > 9999;
  if (*out_of_range && !clamp) return {};
  // Clamping changes only the year. Month, day and time of day keep their values.
  if (f.year < 0) f.year = 0;
  if (f.year > 9999) f.year = 9999;

  // Digits are placed by hand: every answer carries times, and snprintf
  // costs several times the rest of the rendering.
  char buf[40];
  PutDigits(buf, static_cast<int>(f.year), 4);
  buf[4] = '-';
  PutDigits(buf + 5, f.month, 2);
  buf[7] = '-';
  PutDigits(buf + 8, f.day, 2);
  buf[10] = 'T';
  PutDigits(buf + 11, f.hour, 2);
  buf[13] = ':';
  PutDigits(buf + 14, f.minute, 2);
  buf[16] = ':';
  PutDigits(buf + 17, f.second, 2);
  size_t n = 19;
  int32_t ns = t.Nanoseconds();
  if (ns != 0) {
    buf[n++] = '.';
    PutDigits(buf + n, ns, 9);
    size_t len = 9;
    while (len > 0 && buf[n + len - 1] == '0') --len;
    n += len;
  }
  if (offset == 0) {
    buf[n++] = 'Z';
  } else {
    buf[n++] = offset < 0 ? '-' : '+';
    int32_t a = offset < 0 ? -offset : offset;
    PutDigits(buf + n, a / 3600, 2);  // below 24: |offset| < one day
    buf[n + 2] = ':';
    PutDigits(buf + n + 3, (a / 60) % 60, 2);
    n += 5;
  }
  return std::string(buf, n);
}

}  // namespace

Time Time::FromUnix(int64_t unix_sec, int64_t nsec, int32_t offset_sec) {
  // Brings nsec into [0, 1e9) and carries whole seconds. nsec = -1 gives carry -1 and nsec
  // 999999999.
  int64_t carry = nsec / kNanosPerSecond;
  nsec %= kNanosPerSecond;
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --carry;
  }
  Time t;
  // Only the seconds saturate. nsec keeps its reduced value.
  t.sec_ = SaturatingAdd(unix_sec, carry);
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = offset_sec;
  return t;
}

int64_t Time::UnixNanos() const {
  return Saturate(static_cast<__int128>(sec_) * kNanosPerSecond + nsec_);
}

// Zero means 0001-01-01T00:00:00Z, not Unix 0. The offset plays no part.
bool Time::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

Time Time::UTC() const { return WithOffset(0); }

// The local offset is looked up for this instant itself, not for the present time.
Time Time::Local() const { return WithOffset(LocalOffsetAt(sec_)); }

// Changing the zone is about how the time is shown; like the instant's other
// views it drops the monotonic reading.
Time Time::WithOffset(int32_t offset_sec) const {
  Time t = StripMonotonic();
  t.offset_ = offset_sec;
  return t;
}

Time Time::Add(Duration d) const {
  const int64_t dn = d.count();
  // Truncating division gives dsec and dns the sign of dn, so one carry brings ns into range. With
  // nsec_ = 0.9e9 and d = 0.3s, ns = 1.2e9 becomes 0.2e9 with dsec + 1.
  int64_t dsec = dn / kNanosPerSecond;
  int64_t dns = dn % kNanosPerSecond;
  int64_t ns = nsec_ + dns;
  if (ns >= kNanosPerSecond) {
    ns -= kNanosPerSecond;
    ++dsec;
  } else if (ns < 0) {
    ns += kNanosPerSecond;
    --dsec;
  }
  Time t = *this;
  int64_t sec;
  if (__builtin_add_overflow(sec_, dsec, &sec)) {
    // Saturate at the representable ends.
    if (dsec > 0) {
      // The top end keeps the last nanosecond of its second. The bottom end starts its second at 0
      // ns.
      t.sec_ = std::numeric_limits<int64_t>::max();
      t.nsec_ = static_cast<int32_t>(kNanosPerSecond - 1);
    } else {
      t.sec_ = std::numeric_limits<int64_t>::min();
      t.nsec_ = 0;
    }
    return t.StripMonotonic();
  }
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(ns);
  // The monotonic reading moves by the whole duration. If only that addition overflows, the wall
  // result is kept and the monotonic reading is dropped.
  if (has_mono_) {
    int64_t m;
    if (__builtin_add_overflow(mono_, dn, &m)) return t.StripMonotonic();
    t.mono_ = m;
  }
  return t;
}

Duration Time::Sub(const Time& u) const {
  if (has_mono_ && u.has_mono_) {
    // Both readings come from the same steady clock, so their difference ignores wall-clock steps.
    return Duration(Saturate(static_cast<__int128>(mono_) - u.mono_));
  }
  // Worked out in 128 bits, so differences across the whole int64 range can be formed before
  // Saturate pins them.
  const __int128 d = (static_cast<__int128>(sec_) - u.sec_) * kNanosPerSecond +
                     (static_cast<__int128>(nsec_) - u.nsec_);
  return Duration(Saturate(d));
}

bool Time::Before(const Time& u) const {
  // Mixed pairs compare the wall fields only, so the same instant at two offsets compares equal.
  if (has_mono_ && u.has_mono_) return mono_ < u.mono_;
  return sec_ < u.sec_ || (sec_ == u.sec_ && nsec_ < u.nsec_);
}

bool Time::After(const Time& u) const {
  if (has_mono_ && u.has_mono_) return mono_ > u.mono_;
  return sec_ > u.sec_ || (sec_ == u.sec_ && nsec_ > u.nsec_);
}

bool Time::Equal(const Time& u) const {
  if (has_mono_ && u.has_mono_) return mono_ == u.mono_;
  return sec_ == u.sec_ && nsec_ == u.nsec_;
}

// Computed at the stored offset, with no minute truncation or year limit, so the year can be
// negative or above 9999.
int64_t Time::Year() const { return FieldsAt(sec_, offset_).year; }

Time Now() {
  struct timespec ts {};
  // ts starts zeroed, and the return value of clock_gettime is not checked.
  clock_gettime(CLOCK_REALTIME, &ts);
  // The steady clock is read in its own call, separately from the wall clock.
  const int64_t mono = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
  return Time::FromUnix(ts.tv_sec, ts.tv_nsec, LocalOffsetAt(ts.tv_sec)).WithMonotonic(mono);
}

std::optional<std::string> FormatRFC3339(const Time& t) {
  bool out_of_range = false;
  std::string s = Render(t, false, &out_of_range);
  // A year outside 0..9999 gives no text at all.
  if (out_of_range) return std::nullopt;
  return s;
}

std::string FormatRFC3339OrClamp(const Time& t) {
  bool out_of_range = false;
  // Always returns text. Years outside the range are pinned to 0 or 9999.
  return Render(t, true, &out_of_range);
}

namespace {

// Reads exactly n unsigned digits and accepts a value in [lo, hi]. n is at most 4 here, so v
// cannot overflow.
bool Digits(std::string_view s, size_t pos, size_t n, int lo, int hi, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// err is optional. On success, ParseRFC3339 leaves it untouched.
std::optional<Time> Fail(std::string* err, const char* why) {
  if (err != nullptr) *err = why;
  return std::nullopt;
}

}  // namespace

std::optional<Time> ParseRFC3339(std::string_view s, std::string* err) {
  // 2006-01-02T15:04:05 is the fixed-width head.
  if (s.size() < 20) return Fail(err, "time text too short");
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return Fail(err, "time text does not match YYYY-MM-DDTHH:MM:SS");
  }
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, 0, 9999, &year)) return Fail(err, "bad year");
  if (!Digits(s, 5, 2, 1, 12, &month)) return Fail(err, "month out of range");
  // The day's upper bound follows month and year: 2024-02-29 is accepted and 2023-02-29 is
  // rejected.
  if (!Digits(s, 8, 2, 1, DaysIn(month, year), &day)) return Fail(err, "day out of range");
  if (!Digits(s, 11, 2, 0, 23, &hour)) return Fail(err, "hour out of range");
  if (!Digits(s, 14, 2, 0, 59, &minute)) return Fail(err, "minute out of range");
  if (!Digits(s, 17, 2, 0, 59, &second)) return Fail(err, "second out of range");
  size_t pos = 19;

  int64_t nsec = 0;
  if (s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first fraction digit counts 1e8 ns, so ".5" gives 500000000. After the ninth digit scale
    // reaches 0, so later digits add nothing.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read and dropped.
      nsec += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return Fail(err, "missing fraction digits");
  }

  int32_t offset = 0;
  std::string_view zone = s.substr(pos);
  // The zone must be all of the remaining text: exactly "Z" or ±HH:MM. Lowercase z is rejected.
  if (zone == "Z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh, om;
    if (!Digits(zone, 1, 2, 0, 23, &oh) || !Digits(zone, 4, 2, 0, 59, &om)) {
      return Fail(err, "zone offset out of range");
    }
    // "+05:30" gives 19800 and "-00:00" gives 0.
    offset = (oh * 60 + om) * 60;
    if (zone[0] == '-') offset = -offset;
  } else {
    return Fail(err, "bad zone offset or trailing text");
  }

  const int64_t days = DaysFromCivil(year, month, day);
  const int64_t local = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // The wall-clock seconds minus the offset give the instant: 12:00:00+05:30 is 06:30:00Z. The
  // offset is kept for display.
  return Time::FromUnix(local - offset, nsec, offset);
}

namespace {

constexpr uint64_t kMaxNeg = uint64_t{1} << 63;  // |INT64_MIN|

// Reads [0-9]* from s; false on overflow.
bool LeadingInt(std::string_view& s, uint64_t* x) {
  size_t i = 0;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // Checking before the multiply keeps v * 10 from wrapping uint64. Values above 2^63 fail.
    if (v > kMaxNeg / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > kMaxNeg) return false;
  }
  *x = v;
  s.remove_prefix(i);
  return true;
}

// Reads [0-9]* as a fraction f/scale, ignoring digits beyond precision.
void LeadingFraction(std::string_view& s, uint64_t* x, double* scale) {
  size_t i = 0;
  uint64_t v = 0;
  double sc = 1;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    if (overflow) continue;
    if (v > (kMaxNeg - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = v * 10 + static_cast<uint64_t>(c - '0');
    if (y > kMaxNeg) {
      overflow = true;
      continue;
    }
    v = y;
    sc *= 10;
  }
  *x = v;
  *scale = sc;
  s.remove_prefix(i);
}

uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  // Two spellings of micro: the micro sign U+00B5 and the Greek mu U+03BC.
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

}  // namespace

std::optional<Duration> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", signed or not, is the only number accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return std::nullopt;

  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, &v)) return std::nullopt;
    // pre and post record whether digits came before and after the point. ".5s" and "5.s" pass,
    // while a lone "." fails.
    bool pre = before != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t b = s.size();
      LeadingFraction(s, &f, &scale);
      post = b != s.size();
    }
    if (!pre && !post) return std::nullopt;

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return std::nullopt;  // missing unit
    uint64_t unit = UnitNanos(s.substr(0, i));
    s.remove_prefix(i);
    if (unit == 0) return std::nullopt;  // unknown unit

    if (v > kMaxNeg / unit) return std::nullopt;
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) *
                                 (static_cast<double>(unit) / scale));
      if (v > kMaxNeg) return std::nullopt;
    }
    d += v;
    // The total may reach 2^63, which only a negative result can hold.
    if (d > kMaxNeg) return std::nullopt;
  }
  // Negation in uint64 and then conversion, so d = 2^63 gives INT64_MIN.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  // Positive results stop at 2^63 - 1: "9223372036854775808ns" fails, while the same text with a
  // leading '-' parses.
  if (d > kMaxNeg - 1) return std::nullopt;
  return Duration(static_cast<int64_t>(d));
}

namespace {

// Writes the fraction of v/10^prec (".12345", trailing zeros and the point
// omitted when zero) in front of out; returns v/10^prec.
uint64_t PrependFrac(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // print turns on at the first non-zero digit from the low end, which drops trailing zeros. v =
    // 1500 with prec 3 gives ".5" and returns 1.
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string FormatDuration(Duration dur) {
  const int64_t d = dur.count();
  uint64_t u = static_cast<uint64_t>(d);
  const bool neg = d < 0;
  // Negating in uint64 gives INT64_MIN its magnitude 2^63.
  if (neg) u = 0 - u;
  std::string out;
  // Below one second, a single unit with a fraction is used: 1500 ns gives "1.5µs".
  if (u < 1'000'000'000) {
    int prec;
    if (u == 0) return "0s";
    if (u < 1'000) {
      prec = 0;
      out = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = PrependFrac(out, u, prec);
    PrependInt(out, u);
  } else {
    // Seconds get up to nine fraction digits, then minutes and hours only when non-zero. 5400.5 s
    // gives "1h30m0.5s", and 60 s gives "1m0s".
    out = "s";
    u = PrependFrac(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace zarn::common
