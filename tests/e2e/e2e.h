// Starting the real registry binary for end-to-end tests.
#pragma once

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "internal/common/json.h"
#include "internal/common/time.h"
#include "tests/testutil/process.h"
#include "tests/testutil/signing.h"

namespace zarn::e2e {

// A JSON string literal of s.
inline std::string Q(const std::string& s) {
  std::string out;
  common::AppendJsonString(&out, s);
  return out;
}

// The raw text of one member of a JSON object answer ("" when missing).
inline std::string Member(const std::string& body, const std::string& key) {
  common::JsonValue v;
  common::ParseJson(body, &v, true);
  for (const auto& [k, m] : v.members) {
    if (k == key) return body.substr(m.raw_begin, m.raw_end - m.raw_begin);
  }
  return "";
}

// A file's whole content ("" when it cannot be read).
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A signed registration body for node with the given endpoints and extras
// (text inserted before "proof", starting with a comma).
inline std::string RegistrationBody(const testutil::TestNode& node,
                                    const std::vector<std::string>& endpoints,
                                    const std::string& extra = "") {
  common::Time issued = common::Now().UTC().StripMonotonic();
  std::string eps;
  for (const auto& e : endpoints) eps += (eps.empty() ? "" : ",") + Q(e);
  return "{\"nodeId\":" + Q(node.NodeID()) + ",\"publicKey\":" + Q(node.PublicKeyBase64()) +
         ",\"endpoints\":[" + eps + "]" + extra +
         ",\"issuedAt\":" + Q(common::FormatRFC3339OrClamp(issued)) +
         ",\"proof\":" + Q(node.Proof(issued, endpoints)) + "}";
}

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
