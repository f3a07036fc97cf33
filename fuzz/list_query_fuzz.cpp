// Query strings of the listing endpoint: form decoding and the listing's
// parameters. The page size always ends up within 1..max.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_common.h"
#include "internal/a2a/registry/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const auto pairs = registry::parseQuery(in);
  // Every pair comes from at least one input byte (its '=' or its key).
  ZARN_FUZZ_CHECK(pairs.size() <= in.size());

  const registry::ListQuery q = registry::parseListQuery(in, 50, 500);
  ZARN_FUZZ_CHECK(q.pageSize >= 1 && q.pageSize <= 500);
  const registry::ListQuery one = registry::parseListQuery(in, 1, 1);
  ZARN_FUZZ_CHECK(one.pageSize == 1);
  return 0;
}
