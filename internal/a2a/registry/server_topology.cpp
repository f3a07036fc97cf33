// The call topology endpoints: nodes report the calls they made to other
// registered nodes, and clients read every node with the observed edges.
#include <string>
#include <utility>
#include <vector>

#include "internal/a2a/registry/codec.h"
#include "internal/a2a/registry/server.h"
#include "internal/common/strings.h"

namespace zarn::registry {

namespace {

Error NotRegistered(const std::string& nodeID) {
  // Concatenated, not formatted: the id may hold any byte, NUL included.
  return Error::Protocol(protocol::kCodeNotFound, "node " + nodeID + " is not registered");
}

}  // namespace

void Server::handleObserveEdge(Response& w, const Request& r) const {
  Edge report;
  const bool read = decodeLimited(
      w, r, opts.MaxEdgeBytes,
      [&report](const common::JsonValue& v, std::string_view src, std::string* err) {
        return DecodeEdge(v, src, &report, err);
      });
  if (!read) return;
  if (common::TrimSpace(report.Caller).empty() || common::TrimSpace(report.Target).empty()) {
    writeProtocolError(w, Error::Protocol(protocol::kCodeInvalidRequest,
                                          "caller and target are required"));
    return;
  }
  // The budget is the caller's, keyed by its id as sent; refused reports
  // below still spend it.
  if (!allowPeer(report.Caller)) {
    writeRateLimited(w, Error::Protocol(protocol::kCodeRateLimited, "node rate limit exceeded"));
    return;
  }
  for (const std::string* id : {&report.Caller, &report.Target}) {
    if (!store->Get(*id)) {
      writeProtocolError(w, NotRegistered(*id));
      return;
    }
  }
  // The report's own lastSeen is not trusted: the registry stamps it.
  edges->Observe(report.Caller, report.Target, report.Count, report.Failures, now());
  w.status = 202;
  w.body.clear();
}

void Server::handleTopology(Response& w, const Request&) const {
  auto [records, revision] = store->Snapshot();
  std::vector<NodeSummary> nodes;
  nodes.reserve(records.size());
  for (const Record& rec : records) nodes.push_back(Summary(rec));
  const Time at = now();
  const std::vector<Edge> observed = edges->Snapshot(at, opts.EdgeTTL);
  const Time updatedAt = at.UTC();
  // A copy: lambdas cannot capture structured bindings before clang 16.
  const uint64_t generation = revision;

  writeJSON(w, 200, [&](common::JsonWriter& j) {
    j.BeginObject();
    j.Key("nodes");
    j.BeginArray();
    for (const NodeSummary& n : nodes) WriteNodeSummary(j, n);
    j.EndArray();
    if (!observed.empty()) {
      j.Key("edges");
      j.BeginArray();
      for (const Edge& e : observed) WriteEdge(j, e);
      j.EndArray();
    }
    j.Key("generation");
    j.Uint(generation);
    j.Key("updatedAt");
    j.Time(updatedAt);
    j.EndObject();
  });
}

}  // namespace zarn::registry
