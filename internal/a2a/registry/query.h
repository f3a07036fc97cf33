// Query-string reading for the discovery endpoints: form decoding of a raw
// query and the listing's parameters. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::registry {

// The parameters of a listing after defaults and bounds are applied.
struct ListQuery {
  std::string skill;
  std::string label;
  std::string pageToken;
  bool includeDown = false;
  int pageSize = 0;
};

// Decodes a raw query ("a=1&b=x+y") into its pairs in order: pairs split on
// '&', key and value split at the first '=', percent escapes resolved and '+'
// read as a blank. Empty pairs, pairs holding ';' and pairs whose key or
// value has a malformed escape are dropped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery);

// The listing's parameters from a raw query. Only the first value of each
// name counts. Page size: pageSize if > 0, else page_size if > 0, else
// defaultPageSize; then at most maxPageSize. A size that overflows 64 bits
// counts as the largest. includeDown/include_down: either true ("1", "t",
// "T", "TRUE", "true", "True"). pageToken, else page_token.
ListQuery parseListQuery(std::string_view rawQuery, int defaultPageSize, int maxPageSize);

}  // namespace zarn::registry
