// The discovery endpoints: the paged, filtered listing and the lookup by
// node id, with the query reading they use. Read-only; each handler makes one
// store call.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/a2a/registry/codec.h"
#include "internal/a2a/registry/query.h"
#include "internal/a2a/registry/server.h"

namespace zarn::registry {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form unescaping: "%XX" with two hex digits, '+' as a blank, every other
// byte kept. nullopt on a '%' not followed by two hex digits.
std::optional<std::string> unescapeQueryComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// "a decimal integer with an optional sign and nothing else"; a number
// beyond the 64-bit range saturates at the limit of its sign.
std::optional<int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a magnitude in unsigned arithmetic; saturate on overflow.
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t limit = negative ? kMaxPos + 1 : kMaxPos;
  uint64_t mag = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (!overflow && (mag > (limit - d) / 10)) overflow = true;
    if (!overflow) mag = mag * 10 + d;
  }
  if (overflow) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (negative) return mag == kMaxPos + 1 ? std::numeric_limits<int64_t>::min()
                                          : -static_cast<int64_t>(mag);
  return static_cast<int64_t>(mag);
}

bool parseBoolText(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

const std::string& firstNonEmpty(const std::string& a, const std::string& b) {
  return a.empty() ? b : a;
}

// The first value of each name, with "" for a name that is absent.
struct firstValues {
  const std::vector<std::pair<std::string, std::string>>& pairs;
  std::string get(std::string_view name) const {
    for (const auto& [k, v] : pairs) {
      if (k == name) return v;
    }
    return std::string();
  }
};

// The raw query of a request target: everything after the first '?'.
std::string_view rawQueryOf(std::string_view target) {
  const size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!rawQuery.empty()) {
    std::string_view pair = rawQuery;
    const size_t amp = rawQuery.find('&');
    if (amp == std::string_view::npos) {
      rawQuery = std::string_view();
    } else {
      pair = rawQuery.substr(0, amp);
      rawQuery.remove_prefix(amp + 1);
    }
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view key = pair;
    std::string_view value;
    if (const size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    std::optional<std::string> k = unescapeQueryComponent(key);
    if (!k) continue;
    std::optional<std::string> v = unescapeQueryComponent(value);
    if (!v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

ListQuery parseListQuery(std::string_view rawQuery, int defaultPageSize, int maxPageSize) {
  const std::vector<std::pair<std::string, std::string>> pairs = parseQuery(rawQuery);
  const firstValues q{pairs};
  ListQuery out;

  int64_t size = 0;
  if (std::optional<int64_t> n = parseDecimal(q.get("pageSize")); n && *n > 0) {
    size = *n;
  } else if (std::optional<int64_t> m = parseDecimal(q.get("page_size")); m && *m > 0) {
    size = *m;
  } else {
    size = defaultPageSize;
  }
  if (size > maxPageSize) size = maxPageSize;
  out.pageSize = static_cast<int>(size);

  out.includeDown = parseBoolText(q.get("includeDown")) || parseBoolText(q.get("include_down"));
  out.skill = q.get("skill");
  out.label = q.get("label");
  out.pageToken = firstNonEmpty(q.get("pageToken"), q.get("page_token"));
  return out;
}

void Server::handleListAgents(Response& w, const Request& r) const {
  const ListQuery q = parseListQuery(rawQueryOf(r.target), opts.DefaultPageSize, opts.MaxPageSize);
  const ListResult page = store->List(q.skill, q.label, q.includeDown, q.pageSize, q.pageToken);
  writeJSON(w, 200, [&](common::JsonWriter& j) {
    j.BeginObject();
    j.Key("agents");
    j.BeginArray();
    for (const NodeSummary& s : page.Agents) WriteNodeSummary(j, s);
    j.EndArray();
    if (!page.NextPageToken.empty()) {
      j.Key("nextPageToken");
      j.String(page.NextPageToken);
    }
    j.Key("generation");
    j.Uint(page.Revision);
    j.EndObject();
  });
}

void Server::handleGetAgent(Response& w, const Request&, const std::string& id) const {
  // The answer is written under the store's read lock, from the record
  // itself: no copy of it is made.
  const bool found = store->Read(id, [&](const Record& r) {
    writeJSON(w, 200, [&](common::JsonWriter& j) { WriteRecordSummary(j, r); });
  });
  if (!found) {
    writeProtocolError(
        w, Error::Protocol(protocol::kCodeNotFound, "node " + id + " is not registered"));
  }
}

}  // namespace zarn::registry
