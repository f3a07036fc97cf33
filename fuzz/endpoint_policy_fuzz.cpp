// The endpoint host policy and the endpoint URL check on arbitrary text.
// Allowing local endpoints only ever widens what passes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_common.h"
#include "internal/a2a/protocol/endpoint.h"
#include "internal/a2a/protocol/errors.h"
#include "internal/a2a/registry/store.h"

// Feeds the fuzz input, unaltered, as host text to the host policy and as a URL to
// validateEndpoint, each with local endpoints refused and then allowed. It checks that whatever
// passes strictly also passes loosely, that a local IP literal fails strictly yet passes loosely,
// and that every refusal carries a nonzero code; a failed check aborts so libFuzzer records the
// input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn;
  const std::string in(reinterpret_cast<const char*>(data), size);

  const bool strict = protocol::EndpointAllowed(in, false);
  const bool loose = protocol::EndpointAllowed(in, true);
  const bool local = protocol::AddressIsLocal(in);
  if (strict) ZARN_FUZZ_CHECK(loose);
  if (local) ZARN_FUZZ_CHECK(!strict && loose);

  const protocol::MaybeError strictErr = registry::validateEndpoint(in, false);
  const protocol::MaybeError looseErr = registry::validateEndpoint(in, true);
  if (!strictErr) ZARN_FUZZ_CHECK(!looseErr);
  if (strictErr) ZARN_FUZZ_CHECK(protocol::CodeOf(*strictErr) != 0);
  if (looseErr) ZARN_FUZZ_CHECK(protocol::CodeOf(*looseErr) != 0);
  return 0;
}
