// The record and view types that the registry's components share. Plain
// values: copying one copies everything it holds (no shared lists), so a
// copy handed out is the receiver's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/time.h"

namespace zarn::registry {

using common::Duration;
using common::Time;

// A node's status; one of the constants below.
using Status = std::string;
inline const Status kStatusRegistered = "REGISTERED";
inline const Status kStatusUp = "UP";
inline const Status kStatusSuspect = "SUSPECT";
inline const Status kStatusDown = "DOWN";
inline const Status kStatusDraining = "DRAINING";

// How the monitor judges a node.
using Liveness = std::string;
inline const Liveness kLivenessProbe = "probe";
inline const Liveness kLivenessHeartbeat = "heartbeat";

// An optional list: nullopt is an absent list (written as null, or left out
// where the key's rule says so); an engaged empty vector is a present empty
// list (written as []).
using StringList = std::optional<std::vector<std::string>>;

// The agent card: "type" (left out when empty) and "content", the raw JSON
// text of one value kept byte-exact as received (left out when empty).
struct Card {
  std::string Type;
  std::string Content;
  bool operator==(const Card&) const = default;
};

// One skill; every member is left out of JSON when empty.
struct Skill {
  std::string ID;
  std::string Name;
  std::string Description;
  StringList Tags;
  StringList Examples;
  bool operator==(const Skill&) const = default;
};
using SkillList = std::optional<std::vector<Skill>>;

// The outcome of one probe.
struct ProbeResult {
  bool OK = false;
  int StatusCode = 0;      // "statusCode", left out when 0
  int64_t DurationMS = 0;  // "durationMs", left out when 0
  std::string Error;       // "error", left out when empty
  Time At;                 // "at"
  bool operator==(const ProbeResult&) const = default;
};

// The body of a registration request; every member optional to the reader.
struct Registration {
  std::string NodeID;     // "nodeId"
  std::string PublicKey;  // "publicKey"
  StringList Endpoints;   // "endpoints"
  std::optional<Card> Card_;  // "card"
  SkillList Skills;       // "skills"
  StringList Labels;      // "labels"
  std::string Proof;      // "proof"
  Time IssuedAt;          // "issuedAt"
};

// The stored state of one node. Times are readings of the store's clock; a
// time never set is the zero time.
struct Record {
  std::string NodeID;
  std::string PublicKey;
  StringList Endpoints;
  std::optional<Card> Card_;
  SkillList Skills;
  StringList Labels;
  Status Status_;
  Liveness Liveness_;
  uint64_t Generation = 0;
  Time RegisteredAt;
  Time UpdatedAt;
  Time LastHeartbeat;
  Time LastProbe;
  std::optional<ProbeResult> Probe;
};

// The deep copy through which records leave (and enter) the store: empty
// lists and empty card content become absent.
Record copy(const Record& r);
// The fields health is judged by, copied the same way into c: id,
// endpoints, status, liveness, generation, times and probe.
void copyHealth(const Record& r, Record* c);
StringList cloneStrings(const StringList& v);
SkillList cloneSkills(const SkillList& v);
std::optional<Card> cloneCard(const std::optional<Card>& c);
// The same results taken from values the caller gives up (no copy).
StringList takeStrings(StringList&& v);
SkillList takeSkills(SkillList&& v);

// Views (what clients see).
struct Interface {
  std::string URL;              // "url", left out when empty
  std::string ProtocolBinding;  // "protocolBinding", left out when empty
};
struct Protocol {
  std::string Type;             // "type", left out when empty
  std::string ProtocolVersion;  // "protocolVersion", left out when empty
  std::vector<Interface> Interfaces;  // "interfaces", left out when empty
};
struct Agent {
  std::string Name;          // "name"
  std::string DisplayName;   // "displayName"
  std::string Description;   // "description"
  std::string Version;       // "version"
  std::vector<Protocol> Protocols;  // "protocols", left out when empty
  SkillList Skills;          // "skills", left out when empty
  std::optional<Card> Card_;  // "card", left out when absent
};
struct NodeSummary {
  Agent Agent_;  // embedded: its keys come first
  Status Status_;
  Liveness Liveness_;
  uint64_t Generation = 0;
  Time LastHeartbeat;  // always written
  std::optional<ProbeResult> LastProbe;  // "lastProbe", left out when absent
};

// One aggregated caller-to-target pair of observed calls.
struct Edge {
  std::string Caller;  // "caller"
  std::string Target;  // "target"
  int64_t Count = 0;   // "count"
  int64_t Failures = 0;  // "failures", left out when 0
  Time LastSeen;       // "lastSeen"
};

}  // namespace zarn::registry
