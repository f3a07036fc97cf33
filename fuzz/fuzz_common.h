// Helpers shared by the fuzz targets: the fixed clock reading and a check
// that aborts (so libFuzzer records the input) when a property fails.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "internal/common/time.h"

namespace zarn::fuzz {

// 2023-11-14T22:13:20Z: the clock every target reads, so that seeds carrying
// a proof issued a minute earlier stay within the allowed skew.
inline common::Time FixedNow() { return common::Time::FromUnix(1'700'000'000, 0); }

#define ZARN_FUZZ_CHECK(cond)                                                   \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

}  // namespace zarn::fuzz
