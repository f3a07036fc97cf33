// Identity micro-benchmarks: the proof check alone, the raw Ed25519
// verification it rests on (the reference), and a whole Store::Register with
// proof checking on. Prints the Register/raw ratio at the end.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_rates.h"
#include "bench/typical_registration.h"
#include "internal/a2a/protocol/pop.h"
#include "internal/a2a/registry/store.h"
#include "internal/common/time.h"
#include "tests/testutil/signing.h"

namespace {

using namespace zarn;

// A fixed issue time; the clocks below read exactly this instant.
const common::Time kIssued = common::Time::FromUnix(1767225600, 123456789);

// The signed registrations every benchmark cycles over: fresh nodes, signed
// before timing, so each verification sees another key and signature as a
// registry does.
constexpr size_t kPool = 4096;

struct Signed {
  registry::Registration reg;
  std::string publicKey;  // raw
  std::string payload;
  std::string signature;  // raw
};

const std::vector<Signed>& Pool() {
  static const std::vector<Signed> pool = [] {
    std::vector<Signed> out;
    out.reserve(kPool);
    for (size_t i = 0; i < kPool; ++i) {
      testutil::TestNode node;
      Signed s;
      s.reg = bench::TypicalRegistration(i);
      s.reg.NodeID = node.NodeID();
      s.reg.PublicKey = node.PublicKeyBase64();
      s.reg.IssuedAt = kIssued;
      s.publicKey = node.PublicKey();
      s.payload = protocol::RegistrationPayload(s.reg.NodeID, kIssued, *s.reg.Endpoints);
      s.signature = node.Sign(s.payload);
      s.reg.Proof = testutil::Base64(s.signature);
      out.push_back(std::move(s));
    }
    return out;
  }();
  return pool;
}

const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The reference: libsodium alone over the pool's payloads.
void BM_RawVerify(benchmark::State& state) {
  const std::vector<Signed>& pool = Pool();
  size_t next = 0;
  for (auto _ : state) {
    const Signed& s = pool[next];
    next = next + 1 == pool.size() ? 0 : next + 1;
    int rc = crypto_sign_verify_detached(bytes(s.signature), bytes(s.payload), s.payload.size(),
                                         bytes(s.publicKey));
    benchmark::DoNotOptimize(rc);
    if (rc != 0) state.SkipWithError("signature does not verify");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawVerify);

// One signature verified over and over: the branch predictor learns its
// windows, so this is faster than any real mix of registrations.
void BM_RawVerifyOneSignature(benchmark::State& state) {
  const Signed& s = Pool().front();
  for (auto _ : state) {
    int rc = crypto_sign_verify_detached(bytes(s.signature), bytes(s.payload), s.payload.size(),
                                         bytes(s.publicKey));
    benchmark::DoNotOptimize(rc);
    if (rc != 0) state.SkipWithError("signature does not verify");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawVerifyOneSignature);

void BM_VerifyRegistration(benchmark::State& state) {
  const std::vector<Signed>& pool = Pool();
  size_t next = 0;
  for (auto _ : state) {
    const Signed& s = pool[next];
    next = next + 1 == pool.size() ? 0 : next + 1;
    protocol::MaybeError err = protocol::VerifyRegistration(
        s.publicKey, s.reg.NodeID, kIssued, *s.reg.Endpoints, s.reg.Proof, kIssued);
    if (err) state.SkipWithError(err->Text().c_str());
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyRegistration);

// Store::Register of the pool's registrations with a clock fixed at their
// issue time. When the pool is used up the store is replaced (untimed), so
// every registration is a node's first one.
void storeRegister(benchmark::State& state, bool requireProof) {
  const std::vector<Signed>& pool = Pool();
  auto newStore = [requireProof] {
    registry::StoreOptions opts;
    opts.RequireProof = requireProof;
    opts.Now = [] { return kIssued; };
    return registry::Store::NewStore(opts);
  };
  std::shared_ptr<registry::Store> store = newStore();
  size_t next = 0;
  for (auto _ : state) {
    if (next == pool.size()) {
      state.PauseTiming();
      store = newStore();
      next = 0;
      state.ResumeTiming();
    }
    auto rec = store->Register(pool[next++].reg);
    if (!rec.ok()) state.SkipWithError(rec.error().Text().c_str());
    benchmark::DoNotOptimize(rec);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StoreRegister(benchmark::State& state) { storeRegister(state, true); }
BENCHMARK(BM_StoreRegister);
// The same registrations with proof checking off: what the store adds.
void BM_StoreRegisterNoProof(benchmark::State& state) { storeRegister(state, false); }
BENCHMARK(BM_StoreRegisterNoProof);

}  // namespace

int main(int argc, char** argv) {
  bool ok = false;
  const std::map<std::string, double> rates = bench::RunWithRates(argc, argv, &ok);
  if (!ok) return 1;
  auto rate = [&](const char* name) {
    auto it = rates.find(name);
    return it == rates.end() ? 0.0 : it->second;
  };
  const double raw = rate("BM_RawVerify");
  const double verify = rate("BM_VerifyRegistration");
  const double reg = rate("BM_StoreRegister");
  if (raw > 0) {
    std::printf("raw verify/s %.0f  VerifyRegistration/s %.0f  Store::Register/s %.0f\n", raw,
                verify, reg);
    if (verify > 0) std::printf("VerifyRegistration/raw ratio: %.2f\n", verify / raw);
    if (reg > 0) std::printf("Register/raw ratio: %.2f (bar >= 0.80)\n", reg / raw);
  }
  return 0;
}
