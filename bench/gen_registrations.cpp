// Writes signed registration bodies of fresh nodes, one JSON body per line,
// for the HTTP benchmarks. The proofs are issued now, so they stay valid for
// five minutes of the registry's clock.
//
// Usage: gen_registrations -count N -out PREFIX [-files K] [-ids FILE]
// Bodies go to PREFIX.0 .. PREFIX.(K-1) (each file written by its own
// thread, node numbers dealt out in turn); -ids writes every node id.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/typical_registration.h"
#include "internal/common/time.h"
#include "tests/testutil/signing.h"

namespace {

using namespace zarn;

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: gen_registrations -count N -out PREFIX [-files K] [-ids FILE]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  long count = 0;
  long files = 1;
  std::string out, idsPath;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage();
    const char* v = argv[++i];
    if (a == "-count") count = std::atol(v);
    else if (a == "-files") files = std::atol(v);
    else if (a == "-out") out = v;
    else if (a == "-ids") idsPath = v;
    else usage();
  }
  if (count <= 0 || files <= 0 || out.empty()) usage();

  const common::Time issued = common::Now().UTC().StripMonotonic();
  std::vector<std::vector<std::string>> ids(files);
  std::vector<std::thread> workers;
  std::vector<int> failed(files, 0);
  for (long f = 0; f < files; ++f) {
    workers.emplace_back([&, f] {
      std::ofstream body(out + "." + std::to_string(f), std::ios::trunc);
      for (long n = f; n < count; n += files) {
        testutil::TestNode node;
        registry::Registration reg = bench::TypicalRegistration(static_cast<size_t>(n));
        reg.NodeID = node.NodeID();
        reg.PublicKey = node.PublicKeyBase64();
        reg.IssuedAt = issued;
        reg.Proof = node.Proof(issued, *reg.Endpoints);
        body << bench::RegistrationBody(reg) << '\n';
        ids[f].push_back(reg.NodeID);
      }
      body.flush();
      if (!body) failed[f] = 1;
    });
  }
  for (auto& w : workers) w.join();
  for (long f = 0; f < files; ++f) {
    if (failed[f]) {
      std::fprintf(stderr, "gen_registrations: writing %s.%ld failed\n", out.c_str(), f);
      return 1;
    }
  }
  if (!idsPath.empty()) {
    std::ofstream idf(idsPath, std::ios::trunc);
    for (const auto& list : ids) {
      for (const auto& id : list) idf << id << '\n';
    }
    if (!idf.flush()) {
      std::fprintf(stderr, "gen_registrations: writing %s failed\n", idsPath.c_str());
      return 1;
    }
  }
  return 0;
}
