/*
 * Parses command-line arguments into caller-owned variables and renders the matching usage text.
 * Each typed registration method writes the default into its target and adds a Flag record whose
 * set closure parses text and writes through the captured pointer. Parse walks the arguments left
 * to right, finds each name among those records and calls set, leaving the error text and the
 * unconsumed arguments in error_ and rest_. Usage sorts a copy of the records by name and prints
 * each help text, with the default when it differs from the zero text.
 */
#include "internal/common/flags.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

#include "internal/common/strings.h"

namespace zarn::common {

// Joins with no escaping, so the text cannot always be split back: {"a", " b,c ", ""} gives "a,
// b,c ,", and an empty list gives "".
std::string stringList::String() const {
  std::string out;
  for (size_t i = 0; i < values_.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += values_[i];
  }
  return out;
}

namespace {

// Why a value was refused, worded as in the flag error messages.
constexpr const char* kParseError = "parse error";
constexpr const char* kRangeError = "value out of range";

bool ParseBoolText(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

// Letters map to 10..35 in either case; any other character returns 99, which is at least every
// base ParseIntText uses, so it is always refused as a digit.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// A signed integer with an optional sign and base prefix: 0x (hex), 0o or a
// leading 0 (octal), 0b (binary), otherwise decimal. Returns nullptr on
// success or the reason.
const char* ParseIntText(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A "0" followed by another character picks the base from that character ('x', 'o', 'b', folded
  // to lower case by the OR with 0x20) and strips the prefix; otherwise the text is read as octal,
  // so "010" is 8 and "08" fails at the digit 8. A lone "0" stays decimal.
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
    }
  }
  if (s.empty()) return kParseError;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    const int d = DigitValue(c);
    if (d >= base) return kParseError;
    // This is v*base + d > max rearranged so it cannot wrap; once it trips, v stops growing, but
    // the loop goes on checking digits so a later bad character still reports a parse error rather
    // than a range error.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / base) {
      overflow = true;
    } else {
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  // A magnitude of 2^63 is allowed only when negative: "-9223372036854775808" gives v = 2^63, not
  // greater than kLimit, and 0 - v converts to INT64_MIN; the same digits without the sign equal
  // kLimit and are out of range.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (overflow || (neg ? v > kLimit : v >= kLimit)) return kRangeError;
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return nullptr;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) { return EqualFold(a, b); }

// A decimal or hexadecimal (with a p exponent) floating-point number, or
// inf, infinity, nan in any case, with an optional sign.
const char* ParseFloatText(std::string_view s, double* out) {
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualsIgnoreCase(body, "inf") || EqualsIgnoreCase(body, "infinity")) {
    *out = neg ? -HUGE_VAL : HUGE_VAL;
    return nullptr;
  }
  if (EqualsIgnoreCase(body, "nan")) {
    *out = std::numeric_limits<double>::quiet_NaN();
    return nullptr;
  }
  if (body.empty()) return kParseError;
  std::chars_format fmt = std::chars_format::general;
  std::string_view digits = body;
  // from_chars in hex mode takes no "0x" prefix, so it is removed here; "0x1" is refused because
  // it has no p exponent.
  if (body.size() >= 2 && body[0] == '0' && (body[1] | 0x20) == 'x') {
    digits.remove_prefix(2);
    // A hexadecimal mantissa needs its binary exponent.
    if (digits.find_first_of("pP") == std::string_view::npos) return kParseError;
    fmt = std::chars_format::hex;
  }
  // from_chars reads no sign of its own here and never skips blanks.
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return kParseError;
  double v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, fmt);
  // Trailing characters make the whole value fail: "1,5" stops at the comma and "1 " at the blank.
  if (ptr != digits.data() + digits.size()) return kParseError;
  // On result_out_of_range from_chars leaves v unchanged, so the original text s, sign included,
  // is re-read with strtod: "1e400" gives infinity and is refused, "1e-400" gives a tiny value and
  // is accepted. Because s keeps its sign, neg is not applied again on this path.
  if (ec == std::errc::result_out_of_range) {
    // Well formed: an overflow is an error, an underflow is a tiny value.
    const std::string text(s);
    v = std::strtod(text.c_str(), nullptr);
    if (std::isinf(v)) return kRangeError;
    *out = v;
    return nullptr;
  }
  if (ec != std::errc()) return kParseError;
  *out = neg ? -v : v;
  return nullptr;
}

// The shortest text that reads back as v, in %g style: exponent form when
// the decimal exponent is below -4 or at least 6 (10, 0.5, 1e+06).
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  const size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exp = std::atoi(sci.c_str() + e + 1);
  std::string out = neg ? "-" : "";
  // Exponent form: 1e6 gives digits "1" and exp 6, so the output is "1e+06"; -2.5e-7 gives
  // "-2.5e-07", with %02d padding the exponent to two digits.
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += ebuf;
    return out;
  }
  // Fixed form: 0.0001 (exp -4) becomes "0." plus three zeros plus "1"; 100000 (exp 5, one digit)
  // is padded to "100000"; 123456.5 (digits "1234565", exp 5) splits after six digits into
  // "123456.5".
  if (exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." +
           digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

}  // namespace

// Usage compares def_text with zero_text as text, so a default is shown only when its rendering
// differs; String and StringList leave zero_text empty, so only an empty default is hidden.
struct FlagSet::Flag {
  std::string name;
  std::string type;  // shown in the usage text
  std::string help;
  std::string def_text;   // the default as text
  std::string zero_text;  // the type's zero value as text
  bool is_bool = false;
  bool quote_default = false;
  // Stores the value; returns nullptr or why the text was refused.
  std::function<const char*(std::string_view)> set;
};

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

namespace {

// Defining a name twice keeps the later definition.
template <typename F>
void AddFlag(std::vector<std::shared_ptr<F>>* flags, std::shared_ptr<F> f) {
  for (auto& existing : *flags) {
    if (existing->name == f->name) {
      existing = std::move(f);
      return;
    }
  }
  flags->push_back(std::move(f));
}

}  // namespace

// The default is written into the target at registration, so targets hold it even if Parse is
// never called or stops early. The set closure keeps the raw target pointer, which must stay valid
// while Parse may run.
void FlagSet::String(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  auto f = std::make_shared<Flag>();
  f->name = std::move(name);
  f->type = "string";
  f->help = std::move(help);
  f->def_text = std::move(def);
  f->quote_default = true;
  f->set = [target](std::string_view v) -> const char* {
    target->assign(v);
    return nullptr;
  };
  AddFlag(&flags_, std::move(f));
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  auto f = std::make_shared<Flag>();
  f->name = std::move(name);
  f->type = "bool";
  f->help = std::move(help);
  f->def_text = def ? "true" : "false";
  f->zero_text = "false";
  f->is_bool = true;
  f->set = [target](std::string_view v) -> const char* {
    return ParseBoolText(v, target) ? nullptr : kParseError;
  };
  AddFlag(&flags_, std::move(f));
}

void FlagSet::Int(std::string name, int64_t* target, int64_t def, std::string help) {
  *target = def;
  auto f = std::make_shared<Flag>();
  f->name = std::move(name);
  f->type = "int";
  f->help = std::move(help);
  f->def_text = std::to_string(def);
  f->zero_text = "0";
  f->set = [target](std::string_view v) -> const char* {
    int64_t x = 0;
    const char* err = ParseIntText(v, &x);
    if (err == nullptr) *target = x;
    return err;
  };
  AddFlag(&flags_, std::move(f));
}

void FlagSet::Float(std::string name, double* target, double def, std::string help) {
  *target = def;
  auto f = std::make_shared<Flag>();
  f->name = std::move(name);
  f->type = "float";
  f->help = std::move(help);
  f->def_text = FormatFloat(def);
  f->zero_text = "0";
  f->set = [target](std::string_view v) -> const char* {
    double x = 0;
    const char* err = ParseFloatText(v, &x);
    if (err == nullptr) *target = x;
    return err;
  };
  AddFlag(&flags_, std::move(f));
}

void FlagSet::DurationFlag(std::string name, Duration* target, Duration def, std::string help) {
  *target = def;
  auto f = std::make_shared<Flag>();
  f->name = std::move(name);
  f->type = "duration";
  f->help = std::move(help);
  f->def_text = FormatDuration(def);
  f->zero_text = "0s";
  f->set = [target](std::string_view v) -> const char* {
    auto d = ParseDuration(v);
    if (!d) return kParseError;
    *target = *d;
    return nullptr;
  };
  AddFlag(&flags_, std::move(f));
}

void FlagSet::StringList(std::string name, stringList* target, std::string help) {
  auto f = std::make_shared<Flag>();
  f->name = std::move(name);
  f->type = "string";
  f->help = std::move(help);
  // The shown default is what the list holds at registration; values appended later by Parse do
  // not appear in Usage.
  f->def_text = target->String();
  f->set = [target](std::string_view v) -> const char* {
    target->Set(v);
    return nullptr;
  };
  AddFlag(&flags_, std::move(f));
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  error_.clear();
  rest_.clear();
  size_t i = 0;
  // fail captures i by reference, so rest_ starts at the argument i points to when it is called: a
  // syntax error, found before the increment on the next lines, keeps the bad argument in Args();
  // an unknown flag, found after it, is dropped ("--nope=1", "a" leaves {"a"}).
  const auto fail = [&](std::string msg) {
    error_ = std::move(msg);
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return Outcome::kError;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    // "-" alone and non-flags end the flags and stay in Args().
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(dashes);
    // Refuses a third dash ("---listen=x") and an empty name ("-=x").
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + s);
    }
    ++i;
    bool has_value = false;
    std::string_view value;
    // Searching from 1 suffices because name[0] is known not to be '='; only the first '=' splits,
    // so "-listen=a=b" gives the value "a=b".
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }

    const Flag* flag = nullptr;
    for (const auto& f : flags_) {
      if (f->name == name) flag = f.get();
    }
    if (flag == nullptr) {
      if (name == "help" || name == "h") {
        rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }

    // "-probe false" sets probe to true and leaves "false" as the first non-flag, which ends the
    // flags.
    if (flag->is_bool) {
      // A boolean takes a value only as name=value.
      if (!has_value) value = "true";
      if (const char* why = flag->set(value)) {
        return fail("invalid boolean value " + Quote(value) + " for -" + std::string(name) +
                    ": " + why);
      }
      continue;
    }
    // The next argument is taken even when it starts with '-', so "-listen -probe" sets listen to
    // "-probe".
    if (!has_value) {
      if (i >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    if (const char* why = flag->set(value)) {
      return fail("invalid value " + Quote(value) + " for flag -" + std::string(name) + ": " +
                  why);
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(f.get());
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name + " " + f->type + "\n    \t";
    std::string help = f->help;
    // Each newline becomes "\n    \t" (six characters), and p moves six ahead to continue after
    // the inserted text, so every help line gets the same indentation.
    for (size_t p = 0; (p = help.find('\n', p)) != std::string::npos; p += 6) {
      help.replace(p, 1, "\n    \t");
    }
    out += help;
    if (f->def_text != f->zero_text) {
      out += " (default " + (f->quote_default ? Quote(f->def_text) : f->def_text) + ")";
    }
    out += "\n";
  }
  return out;
}

// Only the exact prefix "~/" expands; "~", "~user/..." and a leading blank are returned as they
// are, and paths without the prefix are not cleaned.
std::string expandHome(std::string_view path) {
  if (path.empty()) return "";
  if (path.substr(0, 2) != "~/") return std::string(path);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::string(path);
  std::string joined(home);
  joined.push_back('/');
  joined.append(path.substr(2));
  return CleanPath(joined);
}

}  // namespace zarn::common
