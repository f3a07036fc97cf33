// Registers many nodes quickly over a few keep-alive connections, for the
// benchmarks that need a populated registry.
//
// Usage: load_nodes -port P (-count N [-first I] | -bodies FILE) [-conns C]
//                   [-ids-out FILE]
// Without -bodies it sends unsigned registrations (for a registry started
// with -require-proof=false) of nodes numbered I .. I+N-1, each a typical
// registration with a node id derived from a key made from its number. With
// -bodies it posts each line of FILE as it is. Every answer must be 201.
// -ids-out writes the ids of the generated nodes (not of -bodies).
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/typical_registration.h"
#include "internal/a2a/protocol/pop.h"
#include "tests/testutil/process.h"
#include "tests/testutil/signing.h"

namespace {

using namespace zarn;

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: load_nodes -port P (-count N [-first I] | -bodies FILE) [-conns C] "
               "[-ids-out FILE]\n");
  std::exit(2);
}

// An unsigned registration of node number n: the key is SHA-256 of the
// number's text, so ids are spread over the id space like real ones.
std::pair<std::string, std::string> unsignedBody(long n) {
  const std::string seed = "load-node-" + std::to_string(n);
  std::string key(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  registry::Registration reg = bench::TypicalRegistration(static_cast<size_t>(n));
  reg.NodeID = protocol::NodeIDFromPublicKey(key);
  reg.PublicKey = testutil::Base64(key);
  return {reg.NodeID, bench::RegistrationBody(reg)};
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0, count = -1, first = 0, conns = 4;
  std::string bodiesPath, idsPath;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage();
    const char* v = argv[++i];
    if (a == "-port") port = std::atol(v);
    else if (a == "-count") count = std::atol(v);
    else if (a == "-first") first = std::atol(v);
    else if (a == "-conns") conns = std::atol(v);
    else if (a == "-bodies") bodiesPath = v;
    else if (a == "-ids-out") idsPath = v;
    else usage();
  }
  if (port <= 0 || port > 65535 || conns <= 0 || (bodiesPath.empty() && count < 0)) usage();
  if (sodium_init() < 0) return 1;

  std::vector<std::string> bodies;
  if (!bodiesPath.empty()) {
    std::ifstream in(bodiesPath);
    if (!in) {
      std::fprintf(stderr, "load_nodes: cannot read %s\n", bodiesPath.c_str());
      return 1;
    }
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) bodies.push_back(std::move(line));
    }
    if (count < 0 || count > static_cast<long>(bodies.size())) count = bodies.size();
  }

  std::vector<std::vector<std::string>> ids(conns);
  std::atomic<long> failures{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (long c = 0; c < conns; ++c) {
    workers.emplace_back([&, c] {
      testutil::HttpConn conn(static_cast<uint16_t>(port));
      if (!conn.ok()) {
        failures += 1;
        return;
      }
      for (long n = c; n < count; n += conns) {
        std::string id, body;
        if (bodies.empty()) {
          std::tie(id, body) = unsignedBody(first + n);
        } else {
          body = bodies[n];
        }
        auto resp = conn.Do("POST", "/v1/registrations", body,
                            {"Content-Type: application/json"});
        if (!resp || resp->status != 201) {
          if (failures.fetch_add(1) < 3) {
            std::fprintf(stderr, "load_nodes: registration %ld answered %d %s\n", n,
                         resp ? resp->status : 0, resp ? resp->body.c_str() : "(no answer)");
          }
          if (!resp || resp->closed) return;
          continue;
        }
        if (bodies.empty()) ids[c].push_back(std::move(id));
      }
    });
  }
  for (auto& w : workers) w.join();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (!idsPath.empty() && bodies.empty()) {
    std::ofstream out(idsPath, std::ios::trunc);
    for (const auto& list : ids) {
      for (const auto& id : list) out << id << '\n';
    }
    if (!out.flush()) {
      std::fprintf(stderr, "load_nodes: writing %s failed\n", idsPath.c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "load_nodes: %ld registrations in %.2fs (%.0f/s), %ld failed\n", count,
               secs, count / secs, failures.load());
  return failures.load() == 0 ? 0 : 1;
}
