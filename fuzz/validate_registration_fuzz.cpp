// Registration validation on decoded bodies: every check (identity, endpoint
// URLs and host policy, counts, card size, proof of possession) under both
// proof settings and both local-endpoint settings, at a fixed time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_common.h"
#include "internal/a2a/protocol/errors.h"
#include "internal/a2a/registry/codec.h"
#include "internal/a2a/registry/store.h"
#include "internal/common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  common::JsonValue v;
  if (common::ParseJson(in, &v, /*only_value=*/false).status != common::JsonStatus::kOk) return 0;
  registry::Registration reg;
  std::string err;
  if (!registry::DecodeRegistration(v, in, &reg, &err)) return 0;

  for (bool requireProof : {false, true}) {
    for (bool allowLocal : {false, true}) {
      registry::StoreOptions o;
      o.RequireProof = requireProof;
      o.AllowLocalEndpoints = allowLocal;
      const registry::StoreOptions opts = registry::normalizeStoreOptions(std::move(o));
      const protocol::MaybeError e = registry::validateRegistration(reg, opts, fuzz::FixedNow());
      // A refusal is always a client error with a code, never an internal one.
      if (e) ZARN_FUZZ_CHECK(protocol::CodeOf(*e) != 0);
    }
  }
  return 0;
}
