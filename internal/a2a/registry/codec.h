// JSON forms of the registry's types: request bodies read, answers and the
// persisted node payload written. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/a2a/registry/types.h"
#include "internal/common/json.h"

namespace zarn::registry {

// Readers take a parsed value (ParseJson) and the source text it came from
// (for raw members). They fill *out by the reading rules (keys matched
// without regard to case, later duplicates win, unknown keys ignored, null
// making lists/records absent and leaving other fields as they were) and
// return false with *err describing the first problem. The value must be an
// object (or null, which changes nothing).
bool DecodeRegistration(const common::JsonValue& v, std::string_view src, Registration* out,
                        std::string* err);
bool DecodeEdge(const common::JsonValue& v, std::string_view src, Edge* out, std::string* err);
// A heartbeat body: any object or null passes; other kinds are errors.
bool DecodeEmptyObject(const common::JsonValue& v, std::string* err);
// The persisted node payload (keys "NodeID" ... "Probe").
bool DecodeRecordPayload(const common::JsonValue& v, std::string_view src, Record* out,
                         std::string* err);
// The payload text read directly, without a tree, when it has the form that
// EncodeRecordPayload writes. False means only that this reader gave up (out
// is then unspecified): read the text with ParseJson and DecodeRecordPayload,
// which give the same record wherever this one succeeds.
bool DecodeRecordPayloadFast(std::string_view text, Record* out);

// Writers append to a JsonWriter.
void WriteCard(common::JsonWriter& w, const Card& c);
void WriteSkill(common::JsonWriter& w, const Skill& s);
void WriteProbeResult(common::JsonWriter& w, const ProbeResult& p);
void WriteNodeSummary(common::JsonWriter& w, const NodeSummary& s);
// The members a summary writes after the agent's (lastProbe left out when
// absent), without the braces.
void WriteSummaryHealth(common::JsonWriter& w, const Status& status, const Liveness& liveness,
                        uint64_t generation, const Time& lastHeartbeat,
                        const std::optional<ProbeResult>& lastProbe);
void WriteEdge(common::JsonWriter& w, const Edge& e);

// The node payload text of a record; false (with *err) when a time cannot
// be written (year outside 0..9999).
bool EncodeRecordPayload(const Record& r, std::string* out, std::string* err);

}  // namespace zarn::registry
