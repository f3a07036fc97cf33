/*
 * Table-driven tests for the text helpers. Each case runs one input through a function and
 * compares the result with the expected output. Failure messages add Quote of the input, so that
 * invisible bytes can be read. The cases cover Unicode white space, cut-off, overlong and
 * surrogate UTF-8, values past U+10FFFF, embedded NUL bytes, and paths with "." and "..".
 */
#include "internal/common/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn::common {
namespace {

using std::string_literals::operator""s;

TEST(StringsTest, TrimSpace) {
  // Cases are std::string. Literals with an embedded NUL need the s suffix, because building from
  // a const char* would stop at the NUL.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  \t\n\v\f\r", ""},
      {" a b ", "a b"},
      {"\u00a0x\u0085", "x"},
      {"\u3000\u2000\u200a\u1680x\u2028\u2029\u202f\u205f", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\xc2x\xc2", "\xc2x\xc2"},          // invalid bytes are kept
      {"\xe2\x80 ", "\xe2\x80"},
      {" \xa0", "\xa0"},  // a lone continuation byte is not U+00A0
      {"\u00e9 ", "\u00e9"},
      {"x\0 "s, "x\0"s},
  };
  // Cases that trim nothing show that invalid bytes and zero-width characters end the scan, and
  // that a NUL is not white space.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(StringsTest, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"nul\0x"s, R"("nul\x00x")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xe2\x80", R"("\xe2\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"h\u00e9llo \u4e16\u754c \U0001F600", "\"h\u00e9llo \u4e16\u754c \U0001F600\""},
      {"\u00a0\u200b\u2028\ufeff", R"("\u00a0\u200b\u2028\ufeff")"},
      {"\u0085", R"("\u0085")"},
      {"\U000F0000", R"("\U000f0000")"},
      {"<&>'", R"("<&>'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

// The cases check rejection of overlong forms, surrogates and values past U+10FFFF, with one
// U+FFFD for each rejected byte.
TEST(StringsTest, ValidUTF8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\u00e9\U0001F600", "\u00e9\U0001F600"},
      {"a\xffz", "a\ufffdz"},
      {"\xe2\x80z", "\ufffd\ufffdz"},  // one replacement per invalid byte
      {"\xf0\x9f\x98", "\ufffd\ufffd\ufffd"},
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
      {"\xc0\x80", "\ufffd\ufffd"},
      {"\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},  // past U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\U0010FFFF"},
      {"\x80\x80", "\ufffd\ufffd"},
      {"a\0b"s, "a\0b"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValidUTF8(c.in), c.want) << Quote(c.in);
    // An input counts as valid exactly when cleaning leaves it unchanged.
    EXPECT_EQ(IsValidUTF8(c.in), c.in == c.want) << Quote(c.in);
    // Cleaning must always give valid UTF-8.
    EXPECT_TRUE(IsValidUTF8(ToValidUTF8(c.in)));
  }
}

// Only A-Z fold. É stays unchanged and does not match é.
TEST(StringsTest, CaseFolding) {
  EXPECT_EQ(AsciiLower("NodeID-\u00c9"), "nodeid-\u00c9");
  EXPECT_TRUE(EqualFold("nodeId", "NODEID"));
  EXPECT_FALSE(EqualFold("nodeId", "nodeI"));
  EXPECT_FALSE(EqualFold("\u00e9", "\u00c9"));  // only ASCII letters fold
  // '[' and '{' differ by 0x20, just like 'A' and 'a', but they are not letters, so they must not
  // fold.
  EXPECT_FALSE(EqualFold("a[", "A{"));
}

TEST(StringsTest, Format) {
  EXPECT_EQ(Format("a2a error %d: %s", -32602, "bad"), "a2a error -32602: bad");
  EXPECT_EQ(Format("%s", ""), "");
  std::string big(5000, 'x');
  // A 5002-byte result checks that the sizing pass, not a fixed buffer, sets the output length.
  EXPECT_EQ(Format("<%s>", big.c_str()), "<" + big + ">");
}

TEST(StringsTest, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b/c", "a/b/c"},
      {"a//b/./c/", "a/b/c"},
      {"/home/u//.zarn/./registry/registry.db", "/home/u/.zarn/registry/registry.db"},
      {"a/b/../c", "a/c"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"a/b/../../..", ".."},
      {"abc/..", "."},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {"a/..b", "a/..b"},
  };
  // The cases cover ".." that cancels, ".." kept in relative paths, ".." dropped at the root, and
  // names such as "..." or "..b" that only look like dot elements.
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zarn::common
