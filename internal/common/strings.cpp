/*
 * UTF-8 and ASCII text helpers built around DecodeRune, which checks one sequence at a time.
 * TrimSpace, Quote, ToValidUTF8 and IsValidUTF8 all walk their input with it, moving by the
 * decoded length, or by one byte when it returns 0. AppendRune turns code points back into bytes,
 * and IsSpaceRune and IsPrintRune sort code points into classes. AsciiLower, EqualFold, Format and
 * CleanPath work on plain bytes. No function keeps state between calls.
 */
#include "internal/common/strings.h"

#include <cstdarg>
#include <cstdio>

namespace zarn::common {
namespace {

// U+FFFD, which ToValidUTF8 writes once for each byte that DecodeRune rejects.
constexpr char32_t kRuneError = 0xFFFD;


// Encodes r as one to four UTF-8 bytes, chosen by its size. For example U+00E9 gives 0xC0|3 = 0xC3
// and 0x80|0x29 = 0xA9. Callers here pass only runes that DecodeRune produced, or kRuneError.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// The white-space set that the header lists for TrimSpace. The zero-width space U+200B and U+FEFF
// are not in it.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Whether a code point is shown as it is inside quotes: graphic characters
// and the ASCII blank. Controls, format characters, the other spaces,
// separators, private-use code points and non-characters are escaped.
bool IsPrintRune(char32_t r) {
  // C0 controls, DEL and the C1 controls U+0080..U+009F.
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  // All other ASCII is printable, the blank included.
  if (r < 0x7F) return true;
  if (r != 0x20 && IsSpaceRune(r)) return false;
  switch (r) {
    case 0xAD: case 0x061C: case 0x06DD: case 0x070F: case 0x08E2: case 0x180E:
    case 0xFEFF: case 0x110BD: case 0x110CD: case 0xE0001:
      return false;
    default:
      break;
  }
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE, U+xxFFFF
  if (r >= 0x1BCA0 && r <= 0x1BCA3) return false;
  if (r >= 0x1D173 && r <= 0x1D17A) return false;
  if (r >= 0xE0020 && r <= 0xE007F) return false;
  // Planes 15 and 16 are private use, so every code point from U+F0000 up is escaped.
  if (r >= 0xF0000) return false;
  return true;
}

// Length of the white-space character ending at s[end-1], or 0.
size_t SpaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    char32_t r;
    if (DecodeRune(s.substr(0, end), end - len, &r) == len) return IsSpaceRune(r) ? len : 0;
  }
  return 0;
}

}  // namespace

// Decodes one UTF-8 sequence at s[i]. Returns its length and sets *r, or
// returns 0 when the byte at s[i] does not start a complete, well-formed
// sequence (overlong forms, surrogates and values past U+10FFFF included).
size_t DecodeRune(std::string_view s, size_t i, char32_t* r) {
  // Requires i < s.size(). b reads without a bounds check, so each b(k) with k > 0 comes after a
  // check of n.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t n = s.size() - i;
  const unsigned char c0 = b(0);
  if (c0 < 0x80) {
    *r = c0;
    return 1;
  }
  // Bytes 0x80..0xBF are continuation bytes. 0xC0 and 0xC1 could only start overlong two-byte
  // forms, and leads above 0xF4 would give values past U+10FFFF.
  if (c0 < 0xC2 || c0 > 0xF4) return 0;
  if (c0 < 0xE0) {
    if (n < 2 || (b(1) & 0xC0) != 0x80) return 0;
    *r = (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  // The second byte's range depends on the lead byte.
  unsigned char lo = 0x80, hi = 0xBF;
  // E0 needs A0 or more, which rejects overlong three-byte forms. ED allows at most 9F, which
  // rejects surrogates. F0 needs 90 or more, which rejects overlong four-byte forms. F4 allows at
  // most 8F, which caps the value at U+10FFFF.
  if (c0 == 0xE0) lo = 0xA0;
  if (c0 == 0xED) hi = 0x9F;
  if (c0 == 0xF0) lo = 0x90;
  if (c0 == 0xF4) hi = 0x8F;
  if (n < 2 || b(1) < lo || b(1) > hi) return 0;
  if (c0 < 0xF0) {
    if (n < 3 || (b(2) & 0xC0) != 0x80) return 0;
    *r = (char32_t(c0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return 3;
  }
  // For example F0 9F 98 80 gives (0x1F << 12) | (0x18 << 6) | 0 = U+1F600.
  if (n < 4 || (b(2) & 0xC0) != 0x80 || (b(3) & 0xC0) != 0x80) return 0;
  *r = (char32_t(c0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
       (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  return 4;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t r;
    size_t n = DecodeRune(s, start, &r);
    // The leading scan stops at the first invalid byte, or at a rune that is not white space.
    if (n == 0 || !IsSpaceRune(r)) break;
    start += n;
  }
  size_t end = s.size();
  // The trailing scan steps back one space rune at a time. The end - n < start test keeps end from
  // going below start.
  while (end > start) {
    size_t n = SpaceBefore(s, end);
    if (n == 0 || end - n < start) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Sized for the case where nothing needs an escape.
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    // Each rejected byte becomes \xHH and the scan moves on by one byte. A cut-off sequence E2 80
    // therefore gives \xe2\x80.
    if (n == 0) {
      const auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    i += n;
    // The quote and the backslash are printable, so they must be handled before the print check.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrintRune(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      out.push_back(kHex[r >> 4]);
      out.push_back(kHex[r & 0xF]);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
    } else {
      out += "\\U";
      // Eight hex digits, so U+F0000 gives \U000f0000.
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
    }
  }
  out.push_back('"');
  return out;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      // Each rejected byte gets one replacement, so E2 80 'z' becomes U+FFFD U+FFFD 'z'.
      // Well-formed sequences are copied byte for byte.
      AppendRune(out, kRuneError);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only A-Z change. Bytes of multi-byte UTF-8 are 0x80 or higher and stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // ASCII folding never changes the length, so inputs of different lengths can never be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The first vsnprintf uses up ap, so a copy is kept for the second pass.
  va_copy(ap2, ap);
  // With a null buffer, vsnprintf returns only the length, not counting the NUL, or a negative
  // value on error.
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  // An empty result and a formatting error both return "".
  if (n > 0) {
    // One extra byte for the NUL that vsnprintf writes, which is then cut off.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // r is the read position in path. dotdot is the length of out that a ".." may not remove: the
  // root slash, or the leading ".." elements already written.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // ".." removes the last element, or stays when there is none to remove.
      r += 2;
      // For "a/b/../c": out is "a/b", so w scans back to the '/' at index 1 and out becomes "a".
      // "c" then gives "a/c". For "abc/..", w reaches 0 and out becomes empty.
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes before each element unless out is empty or just the root.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  // A relative path whose elements all cancel, such as "abc/..", comes out as ".".
  if (out.empty()) return ".";
  return out;
}

}  // namespace zarn::common
