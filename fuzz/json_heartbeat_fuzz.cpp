// Heartbeat bodies: the JSON reader followed by the empty-object check.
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
  if (common::ParseJson(in, &v, /*only_value=*/false).status != common::JsonStatus::kOk) return 0;
  std::string err;
  const bool ok = registry::DecodeEmptyObject(v, &err);
  // Any object or null passes; every other kind is refused with a reason.
  ZARN_FUZZ_CHECK(ok == (v.kind == common::JsonValue::Kind::kObject || v.IsNull()));
  if (!ok) ZARN_FUZZ_CHECK(!err.empty());
  return 0;
}
