// Registration bodies: the JSON reader followed by the registration decoder,
// as the registration endpoint runs them. Also checks the reader's own
// contracts: a check-only parse agrees with a tree-building one, and the raw
// span of the value lies inside the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_common.h"
#include "internal/a2a/registry/codec.h"
#include "internal/common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  common::JsonValue v;
  const common::JsonParse p = common::ParseJson(in, &v, /*only_value=*/false);
  const common::JsonParse check = common::ParseJson(in, nullptr, /*only_value=*/false);
  ZARN_FUZZ_CHECK(p.status == check.status);
  if (p.status != common::JsonStatus::kOk) return 0;
  ZARN_FUZZ_CHECK(p.end == check.end);
  ZARN_FUZZ_CHECK(v.raw_begin <= v.raw_end && v.raw_end <= p.end && p.end <= in.size());

  registry::Registration reg;
  std::string err;
  if (!registry::DecodeRegistration(v, in, &reg, &err)) {
    ZARN_FUZZ_CHECK(!err.empty());
  }
  return 0;
}
