// The persisted node payload as read back from the database: a stored row may
// hold any text. What decodes must encode again, and the encoding must be a
// fixed point: decode(encode(r)) encodes to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_common.h"
#include "internal/a2a/registry/codec.h"
#include "internal/common/json.h"

namespace {

bool Decode(std::string_view text, zarn::registry::Record* out, std::string* err) {
  using namespace zarn;
  common::JsonValue v;
  const common::JsonParse p = common::ParseJson(text, &v, /*only_value=*/true);
  if (p.status != common::JsonStatus::kOk) {
    *err = p.error;
    return false;
  }
  return registry::DecodeRecordPayload(v, text, out, err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  registry::Record rec;
  std::string err;
  if (!Decode(in, &rec, &err)) return 0;

  std::string text;
  if (!registry::EncodeRecordPayload(rec, &text, &err)) {
    std::fprintf(stderr, "decoded record does not encode: %s\n", err.c_str());
    std::abort();
  }
  registry::Record back;
  if (!Decode(text, &back, &err)) {
    std::fprintf(stderr, "encoded payload does not decode: %s\n%s\n", err.c_str(), text.c_str());
    std::abort();
  }
  std::string again;
  ZARN_FUZZ_CHECK(registry::EncodeRecordPayload(back, &again, &err));
  if (again != text) {
    std::fprintf(stderr, "unstable encoding:\n%s\n%s\n", text.c_str(), again.c_str());
    std::abort();
  }
  return 0;
}
