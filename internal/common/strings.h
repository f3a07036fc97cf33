// Small text helpers shared by every module. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::common {

// Removes leading and trailing white space: ASCII \t \n \v \f \r and blank,
// and the Unicode spaces U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000 (encoded as UTF-8).
std::string_view TrimSpace(std::string_view s);

// Quotes s in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t
// \v, other control and non-printable characters as \xHH (bytes of invalid
// UTF-8), \uHHHH or \UHHHHHHHH (non-printable code points); printable
// UTF-8 stays as it is. This is the %q form of error messages.
std::string Quote(std::string_view s);

// Replaces invalid UTF-8 in s by U+FFFD: one replacement per byte that does
// not start a complete, well-formed sequence (as JSON reading does).
std::string ToValidUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);

// Decodes the UTF-8 sequence at s[i]: returns its length and sets *r, or 0
// when no complete, well-formed sequence starts there.
size_t DecodeRune(std::string_view s, size_t i, char32_t* r);

// ASCII lower-casing.
std::string AsciiLower(std::string_view s);
// Case-insensitive equality of two keys (ASCII letters fold; other bytes
// compare exactly).
bool EqualFold(std::string_view a, std::string_view b);

// printf-style formatting into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Lexical path cleaning: repeated separators, "." and ".." elements resolved;
// "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace zarn::common
