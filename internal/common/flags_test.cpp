/*
 * Exercises FlagSet and expandHome through a Config that mirrors a registry's flag set. Most
 * parsing behaviour sits in one table: each case gives its arguments, the expected outcome, the
 * exact error text or a check on the parsed Config, and the arguments Parse leaves in Args().
 * Separate tests cover a defined help flag, integer and float syntax, the exact usage layout with
 * float default formatting, and home expansion under a temporarily changed HOME.
 */
#include "internal/common/flags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace zarn::common {
namespace {

// The registry's own flag set, in small.
struct Config {
  std::string listen;
  bool probe = false;
  // listen, probe and require_approval start at values unlike their flag defaults, so Defaults
  // passing shows that registration wrote each default into its field.
  bool require_approval = true;
  Duration heartbeat_ttl{};
  Duration down_retention{};
  double ip_rps = 0;
  int64_t ip_burst = 0;
  stringList allow_node;
};

// Every test using Config registers these same eight flags; each call writes its default into the
// matching field at once.
void Define(FlagSet& fs, Config& c) {
  fs.String("listen", &c.listen, "127.0.0.1:8500", "address to listen on");
  fs.Bool("probe", &c.probe, true, "actively probe registered nodes");
  fs.Bool("require-approval", &c.require_approval, false,
          "reject registrations from node ids that are not approved");
  fs.DurationFlag("heartbeat-ttl", &c.heartbeat_ttl, 45 * kSecond,
                  "heartbeat window before a node is SUSPECT");
  fs.DurationFlag("down-retention", &c.down_retention, 24 * kHour,
                  "how long a DOWN node stays visible before eviction");
  fs.Float("ip-rps", &c.ip_rps, 10, "per-client-IP request rate limit");
  fs.Int("ip-burst", &c.ip_burst, 20, "per-client-IP burst allowance");
  fs.StringList("allow-node", &c.allow_node, "node id pre-approved for registration (repeatable)");
}

// An empty argument list must succeed, leave nothing in Args() and keep every field at the default
// written during Define.
TEST(FlagsTest, Defaults) {
  Config c;
  FlagSet fs("zarn-registry");
  Define(fs, c);
  ASSERT_EQ(fs.Parse({}), FlagSet::Outcome::kOk);
  EXPECT_EQ(c.listen, "127.0.0.1:8500");
  EXPECT_TRUE(c.probe);
  EXPECT_FALSE(c.require_approval);
  EXPECT_EQ(c.heartbeat_ttl, 45 * kSecond);
  EXPECT_EQ(c.down_retention, 24 * kHour);
  EXPECT_EQ(c.ip_rps, 10);
  EXPECT_EQ(c.ip_burst, 20);
  EXPECT_TRUE(c.allow_node.Values().empty());
  EXPECT_TRUE(fs.Args().empty());
}

// error is compared only for kError and check is called only for kOk, so kError and kHelp cases
// pass nullptr for check; rest is compared for every outcome.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  FlagSet::Outcome outcome;
  const char* error;              // on kError
  std::function<void(const Config&)> check;  // on kOk
  std::vector<std::string> rest;  // Args() after parsing
};

TEST(FlagsTest, ParseTable) {
  using O = FlagSet::Outcome;
  const ParseCase cases[] = {
      {"one and two dashes, = and next-argument values",
       {"-listen", ":9000", "--heartbeat-ttl=1m30s", "--ip-burst", "7", "-ip-rps=2.5"},
       O::kOk, "",
       [](const Config& c) {
         EXPECT_EQ(c.listen, ":9000");
         EXPECT_EQ(c.heartbeat_ttl, 90 * kSecond);
         EXPECT_EQ(c.ip_burst, 7);
         EXPECT_EQ(c.ip_rps, 2.5);
       },
       {}},
      {"bool alone is true; values only after =",
       {"-require-approval", "--probe=false"}, O::kOk, "",
       [](const Config& c) {
         EXPECT_TRUE(c.require_approval);
         EXPECT_FALSE(c.probe);
       },
       {}},
      {"bool does not take the next argument: parsing stops there",
       {"-probe", "false", "-listen", "x"}, O::kOk, "",
       [](const Config& c) {
         // probe is true from "-probe" alone, and listen keeps its default because parsing stopped
         // at "false" before reaching "-listen".
         EXPECT_TRUE(c.probe);
         EXPECT_EQ(c.listen, "127.0.0.1:8500");
       },
       {"false", "-listen", "x"}},
      {"bool texts", {"-probe=F", "-require-approval=T"}, O::kOk, "",
       [](const Config& c) {
         EXPECT_FALSE(c.probe);
         EXPECT_TRUE(c.require_approval);
       },
       {}},
      {"a lone -- ends the flags and is consumed", {"-probe=0", "--", "-listen", "x"}, O::kOk, "",
       [](const Config& c) {
         EXPECT_FALSE(c.probe);
         EXPECT_EQ(c.listen, "127.0.0.1:8500");
       },
       {"-listen", "x"}},
      {"a lone - ends the flags", {"-", "-probe=false"}, O::kOk, "",
       [](const Config& c) { EXPECT_TRUE(c.probe); }, {"-", "-probe=false"}},
      {"the last occurrence wins; allow-node appends unchanged",
       {"-listen=a", "-listen=b", "-allow-node", "a", "--allow-node= b,c ", "-allow-node="},
       O::kOk, "",
       [](const Config& c) {
         EXPECT_EQ(c.listen, "b");
         // Values are stored unchanged: the blanks and comma in " b,c " survive, and
         // "-allow-node=" appends an empty string.
         EXPECT_EQ(c.allow_node.Values(), (std::vector<std::string>{"a", " b,c ", ""}));
         EXPECT_EQ(c.allow_node.String(), "a, b,c ,");
       },
       {}},
      {"a value that looks like a flag is still the value", {"-listen", "-probe"}, O::kOk, "",
       [](const Config& c) {
         // "-probe" was consumed as the value of listen, so probe keeps its default of true.
         EXPECT_EQ(c.listen, "-probe");
         EXPECT_TRUE(c.probe);
       },
       {}},
      {"empty value after =", {"-listen="}, O::kOk, "",
       [](const Config& c) { EXPECT_EQ(c.listen, ""); }, {}},
      {"integer bases and signs", {"-ip-burst=0x1F"}, O::kOk, "",
       [](const Config& c) { EXPECT_EQ(c.ip_burst, 31); }, {}},
      {"negative duration", {"-heartbeat-ttl=-2m"}, O::kOk, "",
       [](const Config& c) { EXPECT_EQ(c.heartbeat_ttl, -2 * kMinute); }, {}},
      {"unknown flag", {"-x"}, O::kError, "flag provided but not defined: -x", nullptr, {}},
      {"unknown flag with two dashes and a value", {"--nope=1", "a"}, O::kError,
       "flag provided but not defined: -nope", nullptr, {"a"}},
      {"bad integer", {"-ip-burst", "abc"}, O::kError,
       "invalid value \"abc\" for flag -ip-burst: parse error", nullptr, {}},
      {"integer out of range", {"-ip-burst=9223372036854775808"}, O::kError,
       "invalid value \"9223372036854775808\" for flag -ip-burst: value out of range", nullptr, {}},
      {"bad float", {"-ip-rps=1,5"}, O::kError,
       "invalid value \"1,5\" for flag -ip-rps: parse error", nullptr, {}},
      {"bad duration (no unit)", {"-heartbeat-ttl=45"}, O::kError,
       "invalid value \"45\" for flag -heartbeat-ttl: parse error", nullptr, {}},
      {"bad boolean", {"-probe=yes"}, O::kError,
       "invalid boolean value \"yes\" for -probe: parse error", nullptr, {}},
      {"missing value", {"-listen"}, O::kError, "flag needs an argument: -listen", nullptr, {}},
      {"bad syntax", {"---listen=x"}, O::kError, "bad flag syntax: ---listen=x", nullptr,
       {"---listen=x"}},
      {"bad syntax: no name", {"-=x"}, O::kError, "bad flag syntax: -=x", nullptr, {"-=x"}},
      {"-h asks for help", {"-probe=false", "-h"}, O::kHelp, "", nullptr, {}},
      {"--help asks for help", {"--help"}, O::kHelp, "", nullptr, {}},
      {"-help=1 asks for help", {"-help=1"}, O::kHelp, "", nullptr, {}},
      {"help after the flags end is an argument", {"x", "-h"}, O::kOk, "",
       [](const Config&) {}, {"x", "-h"}},
  };
  // Each case gets a fresh Config and FlagSet, so values from earlier cases cannot leak in.
  for (const ParseCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c;
    FlagSet fs("zarn-registry");
    Define(fs, c);
    ASSERT_EQ(fs.Parse(tc.args), tc.outcome) << fs.Error();
    if (tc.outcome == FlagSet::Outcome::kError) EXPECT_EQ(fs.Error(), tc.error);
    if (tc.outcome == FlagSet::Outcome::kOk) {
      EXPECT_EQ(fs.Error(), "");
      tc.check(c);
    }
    EXPECT_EQ(fs.Args(), tc.rest);
  }
}

// Only "help" is defined, so "-help" sets it like any bool while "-h" is still unknown and asks
// for help. The second Parse reuses the same FlagSet, which works because Parse clears its error
// and leftover arguments first.
TEST(FlagsTest, HelpIsAnOrdinaryFlagWhenDefined) {
  bool help = false;
  FlagSet fs("p");
  fs.Bool("help", &help, false, "show help");
  EXPECT_EQ(fs.Parse({"-help"}), FlagSet::Outcome::kOk);
  EXPECT_TRUE(help);
  EXPECT_EQ(fs.Parse({"-h"}), FlagSet::Outcome::kHelp);
}

TEST(FlagsTest, NumberSyntax) {
  struct IntCase {
    const char* text;
    std::optional<int64_t> want;
  } ints[] = {
      {"0", 0},        {"-0", 0},         {"+12", 12},   {"010", 8},    {"0o17", 15},
      {"0b101", 5},    {"0XfF", 255},     {"-0x10", -16}, {"08", {}},    {"0x", {}},
      {"", {}},        {" 1", {}},        {"1 ", {}},    {"1_000", {}}, {"--1", {}},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", {}},       {"99999999999999999999999", {}},
  };
  // "08" fails because a leading 0 selects octal and "0x" is a prefix with no digits; the limits
  // show the uneven range, where INT64_MIN is accepted and one below it is refused.
  for (const auto& c : ints) {
    int64_t v = -1;
    FlagSet fs("p");
    fs.Int("n", &v, -1, "");
    // Passing the number after "=" lets an empty string, blanks and signs reach the parser
    // unchanged; a case without want must make Parse fail.
    const bool ok = fs.Parse({std::string("-n=") + c.text}) == FlagSet::Outcome::kOk;
    EXPECT_EQ(ok, c.want.has_value()) << c.text << ": " << fs.Error();
    if (ok && c.want) EXPECT_EQ(v, *c.want) << c.text;
  }

  struct FloatCase {
    const char* text;
    std::optional<double> want;
  } floats[] = {
      {"0", 0.0},        {"10", 10.0},     {"-2.5", -2.5},   {"+.5", 0.5},     {"5.", 5.0},
      {"1e3", 1000.0},   {"1E-2", 0.01},   {"0x1p-2", 0.25}, {"inf", HUGE_VAL}, {"-Infinity", -HUGE_VAL},
      {"1e-400", 0.0},   {"1e400", {}},    {"0x1", {}},      {"", {}},         {"abc", {}},
      {" 1", {}},        {"1 ", {}},       {"1,5", {}},      {"+-1", {}},      {"1e", {}},
  };
  // "1e-400" underflows and is accepted as 0, "1e400" overflows and is refused, and "0x1" fails
  // because a hex mantissa needs a p exponent.
  for (const auto& c : floats) {
    double v = -1;
    FlagSet fs("p");
    fs.Float("f", &v, -1, "");
    const bool ok = fs.Parse({std::string("-f=") + c.text}) == FlagSet::Outcome::kOk;
    EXPECT_EQ(ok, c.want.has_value()) << c.text << ": " << fs.Error();
    if (ok && c.want) EXPECT_EQ(v, *c.want) << c.text;
  }
  // NaN is checked apart from the table because it never compares equal, so EXPECT_EQ could not
  // match it.
  double nan = 0;
  FlagSet fs("p");
  fs.Float("f", &nan, 0, "");
  ASSERT_EQ(fs.Parse({"-f=NaN"}), FlagSet::Outcome::kOk);
  EXPECT_TRUE(std::isnan(nan));
}

// The extra flags add an empty string default and a zero int, both shown without a default, a help
// text with a newline, and a float printed in exponent form; require-approval and allow-node also
// show none because their defaults render as their zero text.
TEST(FlagsTest, Usage) {
  Config c;
  FlagSet fs("zarn-registry");
  Define(fs, c);
  std::string admin_token;
  int64_t zero_int = 0;
  double big = 0;
  fs.String("admin-token", &admin_token, "", "bearer token\nsecond line");
  fs.Int("zero", &zero_int, 0, "an int");
  fs.Float("big", &big, 1e6, "a float");
  // Flags appear in name order whatever their definition order, and only the string default of
  // listen is quoted.
  EXPECT_EQ(fs.Usage(),
            "Usage of zarn-registry:\n"
            "  -admin-token string\n"
            "    \tbearer token\n"
            "    \tsecond line\n"
            "  -allow-node string\n"
            "    \tnode id pre-approved for registration (repeatable)\n"
            "  -big float\n"
            "    \ta float (default 1e+06)\n"
            "  -down-retention duration\n"
            "    \thow long a DOWN node stays visible before eviction (default 24h0m0s)\n"
            "  -heartbeat-ttl duration\n"
            "    \theartbeat window before a node is SUSPECT (default 45s)\n"
            "  -ip-burst int\n"
            "    \tper-client-IP burst allowance (default 20)\n"
            "  -ip-rps float\n"
            "    \tper-client-IP request rate limit (default 10)\n"
            "  -listen string\n"
            "    \taddress to listen on (default \"127.0.0.1:8500\")\n"
            "  -probe bool\n"
            "    \tactively probe registered nodes (default true)\n"
            "  -require-approval bool\n"
            "    \treject registrations from node ids that are not approved\n"
            "  -zero int\n"
            "    \tan int\n");
}

TEST(FlagsTest, UsageFloatDefaults) {
  struct Case {
    double v;
    const char* want;  // nullptr: the zero value shows no default
  } cases[] = {{0, nullptr},   {0.5, "0.5"},     {100000, "100000"}, {123456.5, "123456.5"},
               {1e21, "1e+21"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-2.5e-7, "-2.5e-07"},
               {1234567, "1.234567e+06"}};
  // Each case reaches FormatFloat through the usage line; exponent form starts at decimal exponent
  // 6 and below -4, as 100000 against 1234567 and 0.0001 against 0.00001 show.
  for (const auto& c : cases) {
    double v = 0;
    FlagSet fs("p");
    fs.Float("f", &v, c.v, "h");
    const std::string want = std::string("Usage of p:\n  -f float\n    \th") +
                             (c.want ? std::string(" (default ") + c.want + ")" : "") + "\n";
    EXPECT_EQ(fs.Usage(), want);
  }
}

// Sets HOME for one test and restores the previous value.
class HomeEnv {
 public:
  // Saves HOME as it is at construction, or notes that it is unset, so the destructor can restore
  // exactly that state.
  HomeEnv() {
    if (const char* h = std::getenv("HOME")) saved_ = h;
  }
  ~HomeEnv() {
    if (saved_) {
      setenv("HOME", saved_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  // nullptr unsets HOME rather than setting it empty, so both the unset and the empty case can be
  // tested.
  void Set(const char* v) {
    if (v) {
      setenv("HOME", v, 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// HOME is joined to the rest of the path and the result cleaned, so a trailing slash in HOME, "."
// and ".." segments and a relative HOME all show in the expected output.
TEST(FlagsTest, ExpandHome) {
  struct Case {
    const char* home;  // nullptr: unset
    const char* path;
    const char* want;
  } cases[] = {
      {"/home/u", "~/x.db", "/home/u/x.db"},
      {"/home/u", "~/.zarn/registry/registry.db", "/home/u/.zarn/registry/registry.db"},
      {"/home/u/", "~//a/./b/../c.db", "/home/u/a/c.db"},
      {"/home/u", "~/../../etc", "/etc"},
      {"/home/u", "~/", "/home/u"},
      {"rel", "~/x.db", "rel/x.db"},
      {"/home/u", "", ""},
      {"/home/u", "~", "~"},
      {"/home/u", "~user/x.db", "~user/x.db"},
      {"/home/u", "/var/lib/x.db", "/var/lib/x.db"},
      {"/home/u", "x/../y.db", "x/../y.db"},  // not ours to clean
      {"/home/u", " ~/x.db", " ~/x.db"},
      {"", "~/x.db", "~/x.db"},
      {nullptr, "~/x.db", "~/x.db"},
  };
  // One HomeEnv spans all cases, so HOME is restored once, when the test ends.
  HomeEnv env;
  for (const auto& c : cases) {
    env.Set(c.home);
    EXPECT_EQ(expandHome(c.path), c.want) << (c.home ? c.home : "(unset)") << " " << c.path;
  }
}

}  // namespace
}  // namespace zarn::common
