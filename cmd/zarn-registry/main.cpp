// zarn-registry: the process. Parses the flags, builds the components in
// order, serves HTTP until SIGINT or SIGTERM, then shuts down in order.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/a2a/registry/edges.h"
#include "internal/a2a/registry/http_server.h"
#include "internal/a2a/registry/monitor.h"
#include "internal/a2a/registry/prober.h"
#include "internal/a2a/registry/server.h"
#include "internal/a2a/registry/sqlite_persister.h"
#include "internal/a2a/registry/store.h"
#include "internal/common/context.h"
#include "internal/common/flags.h"
#include "internal/common/logger.h"
#include "internal/common/strings.h"
#include "internal/common/time.h"

namespace {

using namespace zarn;
using common::Duration;

struct Flags {
  std::string listen;
  bool probe = true;
  Duration heartbeatTTL{0};
  Duration probeInterval{0};
  Duration downRetention{0};
  bool allowLocalEndpoints = true;
  bool requireProof = true;
  std::string db;
  bool requireApproval = false;
  std::string adminToken;
  double ipRPS = 0;
  int64_t ipBurst = 0;
  int64_t ipConcurrency = 0;
  int64_t peerRPM = 0;
  int64_t peerBurst = 0;
  common::stringList allowNode;
};

void DefineFlags(common::FlagSet& fs, Flags& f) {
  fs.String("listen", &f.listen, "127.0.0.1:8500", "address to listen on");
  fs.Bool("probe", &f.probe, true,
          "actively probe registered nodes (disable for NAT/one-directional networks)");
  fs.DurationFlag("heartbeat-ttl", &f.heartbeatTTL, 45 * common::kSecond,
                  "heartbeat window before a node is SUSPECT");
  fs.DurationFlag("probe-interval", &f.probeInterval, 30 * common::kSecond,
                  "minimum interval between probes of one node");
  fs.DurationFlag("down-retention", &f.downRetention, 24 * common::kHour,
                  "how long a DOWN node stays visible before eviction");
  fs.Bool("allow-local-endpoints", &f.allowLocalEndpoints, true,
          "allow loopback/private endpoints (set false when the registry is reachable from "
          "untrusted networks)");
  fs.Bool("require-proof", &f.requireProof, true,
          "require a valid Ed25519 proof of possession on every registration");
  fs.String("db", &f.db, "~/.zarn/registry/registry.db",
            "SQLite database path (empty keeps the registry in memory)");
  fs.Bool("require-approval", &f.requireApproval, false,
          "reject registrations from node ids that are not approved");
  fs.String("admin-token", &f.adminToken, "",
            "bearer token for the approval endpoints (empty disables them)");
  fs.Float("ip-rps", &f.ipRPS, 10, "per-client-IP request rate limit in requests per second (0 disables)");
  fs.Int("ip-burst", &f.ipBurst, 20, "per-client-IP burst allowance");
  fs.Int("ip-concurrency", &f.ipConcurrency, 4,
         "maximum concurrent requests per client IP (0 disables)");
  fs.Int("peer-rpm", &f.peerRPM, 30, "per-node request budget per minute (0 disables)");
  fs.Int("peer-burst", &f.peerBurst, 10, "per-node burst allowance");
  fs.StringList("allow-node", &f.allowNode, "node id pre-approved for registration (repeatable)");
}

// Overwrites the admin token's bytes in argv so that other local users do
// not read it from the process list (/proc/<pid>/cmdline).
void HideAdminToken(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") return;
    for (std::string_view name : {"-admin-token", "--admin-token"}) {
      if (a == name && i + 1 < argc) {
        std::memset(argv[i + 1], 'x', std::strlen(argv[i + 1]));
      } else if (a.size() > name.size() && a.substr(0, name.size()) == name &&
                 a[name.size()] == '=') {
        std::memset(argv[i] + name.size() + 1, 'x', a.size() - name.size() - 1);
      }
    }
  }
}

// Makes glibc's allocator back the heap with transparent huge pages. Every
// registered node grows the heap, and on virtual machines a page fault per
// 4 KiB page costs more than the node's registration work around it (and
// dominates restoring a large saved registry). The allocator reads its
// tunables only at process start, so the process re-executes itself once with
// glibc.malloc.hugetlb=1 added to GLIBC_TUNABLES; tunables the user set are
// kept, and one that already names glibc.malloc.hugetlb is left as it is.
// When re-executing fails, the process goes on as it is.
void UseHugePagesForHeap(char** argv) {
  constexpr std::string_view kTunable = "glibc.malloc.hugetlb";
  const char* env = std::getenv("GLIBC_TUNABLES");
  const bool had = env != nullptr;
  const std::string current = had ? env : "";
  std::string tunables = current;
  if (tunables.find(kTunable) != std::string::npos) return;
  if (!tunables.empty()) tunables.push_back(':');
  tunables.append(kTunable).append("=1");
  if (setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0) return;
  execv("/proc/self/exe", argv);
  // Still here: run without; restore what the user had.
  if (had) {
    setenv("GLIBC_TUNABLES", current.c_str(), 1);
  } else {
    unsetenv("GLIBC_TUNABLES");
  }
}

// Ends the process at once (no destructors, no last save), after the log
// line has reached standard error.
[[noreturn]] void ExitNow(int status) {
  std::fflush(stderr);
  _exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  UseHugePagesForHeap(argv);
  // Every registration grows the heap for good; growing it 4 MiB at a time
  // instead of a page at a time saves a system call every few registrations.
  // (The allocator also keeps that much free at the top instead of returning
  // it: a larger pad would hold more memory after bursts.)
  mallopt(M_TOP_PAD, 4 << 20);

  // 1. Flags.
  Flags f;
  common::FlagSet fs("zarn-registry");
  DefineFlags(fs, f);
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (fs.Parse(args)) {
    case common::FlagSet::Outcome::kHelp:
      std::fputs(fs.Usage().c_str(), stderr);
      return 0;
    case common::FlagSet::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", fs.Error().c_str(), fs.Usage().c_str());
      return 2;
    case common::FlagSet::Outcome::kOk:
      break;
  }

  HideAdminToken(argc, argv);

  // 2. Logger.
  std::shared_ptr<common::Logger> logger = common::Logger::Stderr();

  // 3. Signal context: the first SIGINT or SIGTERM ends it; later ones are
  // ignored. The signals are blocked before any thread starts, so only the
  // signal thread ever receives them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  auto [sigCtx, stop] = common::Context::WithCancel(common::Context::Background());
  std::thread([sigs, stop = stop] {
    for (;;) {
      int sig = 0;
      if (sigwait(&sigs, &sig) == 0) stop();
    }
  }).detach();

  // 4. Database path.
  const std::string dbPath = common::expandHome(f.db);

  // 5. Persistence, when a database path is set.
  std::shared_ptr<registry::SQLitePersister> persister;
  if (!dbPath.empty()) {
    auto opened = registry::OpenSQLitePersister(dbPath);
    if (!opened.ok()) {
      logger->Error("open registry database", {{"path", dbPath}, {"err", opened.error().Text()}});
      ExitNow(1);
    }
    persister = *opened;
    logger->Info("registry persistence enabled", {{"path", dbPath}});
  }

  // 6. Store: restores the saved state and starts the persistence writer,
  // which stops with the signal context.
  registry::StoreOptions storeOpts;
  storeOpts.AllowLocalEndpoints = f.allowLocalEndpoints;
  storeOpts.RequireProof = f.requireProof;
  storeOpts.RequireApproval = f.requireApproval;
  storeOpts.AllowedNodes = f.allowNode.Values();
  storeOpts.Persister_ = persister;
  storeOpts.Logger = logger;
  auto openedStore = registry::Store::OpenStore(sigCtx, storeOpts);
  if (!openedStore.ok()) {
    logger->Error("open registry store", {{"err", openedStore.error().Text()}});
    ExitNow(1);
  }
  std::shared_ptr<registry::Store> store = *openedStore;

  // 7. Edge store.
  std::shared_ptr<registry::EdgeStore> edges = registry::EdgeStore::NewEdgeStore();

  // 8-9. Prober (attached even when probing is off) and monitor.
  auto prober = registry::NewHTTPProber(
      registry::HTTPClient{.Timeout = 2 * common::kSecond, .MaxRedirects = 10},
      f.allowLocalEndpoints);
  registry::MonitorOptions monitorOpts;
  monitorOpts.ProbeEnabled = f.probe;
  monitorOpts.HeartbeatTTL = f.heartbeatTTL;
  monitorOpts.ProbeInterval = f.probeInterval;
  monitorOpts.DownRetention = f.downRetention;
  monitorOpts.Logger = logger;
  std::shared_ptr<registry::Monitor> monitor =
      registry::Monitor::NewMonitor(store, prober, monitorOpts);

  // 10. API server.
  registry::ServerOptions serverOpts;
  serverOpts.AllowLocalEndpoints = f.allowLocalEndpoints;
  serverOpts.AdminToken = f.adminToken;
  serverOpts.IPRateLimit = f.ipRPS;
  serverOpts.IPBurst = f.ipBurst;
  serverOpts.IPConcurrency = f.ipConcurrency;
  serverOpts.PeerRPM = f.peerRPM;
  serverOpts.PeerBurst = f.peerBurst;
  std::shared_ptr<registry::Server> api = registry::Server::NewServer(store, edges, serverOpts);

  // 11. Monitor task: every 5 s or half the probe-interval flag, whichever is
  // larger. It ends with the signal context; a pass under way ends promptly
  // because cancellation fails its remaining probes.
  const Duration tick = std::max<Duration>(5 * common::kSecond, f.probeInterval / 2);
  std::thread monitorTask([monitor, ctx = sigCtx, tick] { monitor->Run(ctx, tick); });

  // 12. HTTP server with its time limits.
  registry::HttpServer http(api, registry::HttpServerOptions{});

  // 13. Shutdown task.
  std::thread shutdownTask([&http, ctx = sigCtx] {
    ctx.Wait();
    http.Shutdown(10 * common::kSecond);
  });

  // 14-15. Serve.
  logger->Info("zarn registry listening",
               {{"addr", f.listen}, {"probe", f.probe ? "true" : "false"}});
  protocol::MaybeError serveErr = http.ListenAndServe(f.listen);
  if (serveErr) {
    logger->Error("registry stopped", {{"err", serveErr->Text()}});
    ExitNow(1);
  }

  // Shutdown: wait for the HTTP shutdown, then close the store.
  shutdownTask.join();
  monitorTask.join();
  if (protocol::MaybeError err = store->Close()) {
    logger->Warn("close registry store", {{"err", err->Text()}});
  }
  std::fflush(stderr);
  return 0;
}
