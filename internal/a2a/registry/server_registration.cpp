// The endpoints a node calls about itself: registration, heartbeat, drain
// and deregistration. Each reads its body (if any), spends the per-node
// budget of the id as received, then makes one store call.
#include <string>

#include "internal/a2a/registry/codec.h"
#include "internal/a2a/registry/server.h"

namespace zarn::registry {

namespace {

// The answer to a heartbeat; every member is always written.
struct HeartbeatResponse {
  Status Status_;
  Liveness Liveness_;
  uint64_t Generation = 0;
  uint64_t NodesRevision = 0;
  Time ServerTime;
};

void WriteHeartbeatResponse(common::JsonWriter& j, const HeartbeatResponse& h) {
  j.BeginObject();
  j.Key("status");
  j.String(h.Status_);
  j.Key("liveness");
  j.String(h.Liveness_);
  j.Key("generation");
  j.Uint(h.Generation);
  j.Key("nodesRevision");
  j.Uint(h.NodesRevision);
  j.Key("serverTime");
  j.Time(h.ServerTime);
  j.EndObject();
}

Error NodeRateLimited() {
  return protocol::Errorf(protocol::kCodeRateLimited, "node rate limit exceeded");
}

}  // namespace

void Server::handleRegister(Response& w, const Request& r) const {
  Registration reg;
  const bool read = decodeLimited(
      w, r, opts.MaxRegistrationBytes,
      [&reg](const common::JsonValue& v, std::string_view src, std::string* err) {
        return DecodeRegistration(v, src, &reg, err);
      });
  if (!read) return;
  // The budget is keyed by the id as sent, before validation, so invalid
  // registrations spend it too.
  if (!allowPeer(reg.NodeID)) {
    writeRateLimited(w, NodeRateLimited());
    return;
  }
  std::string nodeID = reg.NodeID;
  Result<Store::NodeState> rec = store->RegisterState(std::move(reg));
  if (!rec.ok()) {
    writeProtocolError(w, rec.error());
    return;
  }
  const Time serverTime = now().UTC();
  writeJSON(w, 201, [&](common::JsonWriter& j) {
    j.BeginObject();
    j.Key("generation");
    j.Uint(rec->Generation);
    j.Key("liveness");
    j.String(rec->Liveness_);
    j.Key("nodeId");
    j.String(nodeID);
    j.Key("serverTime");
    j.Time(serverTime);
    j.Key("status");
    j.String(rec->Status_);
    j.EndObject();
  });
}

void Server::handleHeartbeat(Response& w, const Request& r, const std::string& id) const {
  // Any object (or nothing) is accepted; its members carry no meaning yet.
  const bool read = decodeLimited(
      w, r, opts.MaxHeartbeatBytes,
      [](const common::JsonValue& v, std::string_view, std::string* err) {
        return DecodeEmptyObject(v, err);
      });
  if (!read) return;
  if (!allowPeer(id)) {
    writeRateLimited(w, NodeRateLimited());
    return;
  }
  Result<Store::NodeState> rec = store->HeartbeatState(id);
  if (!rec.ok()) {
    writeProtocolError(w, rec.error());
    return;
  }
  HeartbeatResponse resp;
  resp.Status_ = rec->Status_;
  resp.Liveness_ = rec->Liveness_;
  resp.Generation = rec->Generation;
  // A separate read: it may already include changes made after the heartbeat.
  resp.NodesRevision = store->Revision();
  resp.ServerTime = now().UTC();
  writeJSON(w, 200, [&resp](common::JsonWriter& j) { WriteHeartbeatResponse(j, resp); });
}

void Server::handleDrain(Response& w, const Request&, const std::string& id) const {
  if (!allowPeer(id)) {
    writeRateLimited(w, NodeRateLimited());
    return;
  }
  if (MaybeError err = store->Drain(id)) {
    writeProtocolError(w, *err);
    return;
  }
  writeJSON(w, 200, [](common::JsonWriter& j) {
    j.BeginObject();
    j.Key("status");
    j.String(kStatusDraining);
    j.EndObject();
  });
}

void Server::handleDeregister(Response& w, const Request&, const std::string& id) const {
  if (!allowPeer(id)) {
    writeRateLimited(w, NodeRateLimited());
    return;
  }
  if (!store->Deregister(id)) {
    // Built by concatenation: the id may hold any bytes, NUL included.
    writeProtocolError(
        w, Error::Protocol(protocol::kCodeNotFound, "node " + id + " is not registered"));
    return;
  }
  w.status = 204;
  w.body.clear();
}

}  // namespace zarn::registry
