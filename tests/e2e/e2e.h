// Starting the real registry binary for end-to-end tests.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/testutil/process.h"

namespace zarn::e2e {

// A registry process on a free loopback port, in memory unless `args` says
// otherwise. Ready (accepting connections) when Start returns true.
struct Registry {
  uint16_t port = 0;
  std::unique_ptr<testutil::Child> child;

  bool Start(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    port = testutil::FreePort();
    std::vector<std::string> full = {"-listen", "127.0.0.1:" + std::to_string(port), "-db="};
    full.insert(full.end(), args.begin(), args.end());
    child = std::make_unique<testutil::Child>(ZARN_BINARY, full, env);
    return testutil::WaitForPort(port, std::chrono::seconds(20));
  }
};

}  // namespace zarn::e2e
