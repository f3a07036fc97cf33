// The registration the benchmarks use: two endpoints, three skills, a card of
// 500 content bytes and two labels, as a store value and as a request body.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "internal/a2a/registry/types.h"
#include "internal/common/json.h"
#include "internal/common/time.h"

namespace zarn::bench {

inline constexpr size_t kCardContentBytes = 500;

// The endpoints of node number i (distinct per node).
inline std::vector<std::string> TypicalEndpoints(size_t i) {
  const std::string host = "agent-" + std::to_string(i) + ".example.net";
  return {"https://" + host + "/a2a", "https://" + host + ":8443/a2a"};
}

// A JSON object of exactly kCardContentBytes bytes.
inline std::string TypicalCardContent(size_t i) {
  std::string out = "{\"name\":\"agent-" + std::to_string(i) + "\",\"description\":\"";
  const std::string tail = "\"}";
  out.append(kCardContentBytes - out.size() - tail.size(), 'x');
  out += tail;
  return out;
}

// The registration of node number i; NodeID, PublicKey, Proof and IssuedAt
// are left for the caller.
inline registry::Registration TypicalRegistration(size_t i) {
  registry::Registration reg;
  reg.Endpoints = TypicalEndpoints(i);
  reg.Card_ = registry::Card{"a2a", TypicalCardContent(i)};
  std::vector<registry::Skill> skills;
  for (const char* s : {"search", "summarize", "translate"}) {
    registry::Skill sk;
    sk.ID = s;
    sk.Name = std::string(s) + " documents";
    sk.Description = "Does " + std::string(s) + " on request";
    sk.Tags = std::vector<std::string>{"text", s};
    skills.push_back(std::move(sk));
  }
  reg.Skills = std::move(skills);
  reg.Labels = std::vector<std::string>{"region-eu", "tier-standard"};
  return reg;
}

// The request body of a registration (one line, no line feed).
inline std::string RegistrationBody(const registry::Registration& reg) {
  std::string out;
  common::JsonWriter j(&out);
  j.BeginObject();
  j.Key("nodeId");
  j.String(reg.NodeID);
  j.Key("publicKey");
  j.String(reg.PublicKey);
  j.Key("endpoints");
  j.Strings(reg.Endpoints.value_or(std::vector<std::string>{}));
  if (reg.Card_) {
    j.Key("card");
    j.BeginObject();
    j.Key("type");
    j.String(reg.Card_->Type);
    j.Key("content");
    j.Raw(reg.Card_->Content);
    j.EndObject();
  }
  if (reg.Skills) {
    j.Key("skills");
    j.BeginArray();
    for (const registry::Skill& s : *reg.Skills) {
      j.BeginObject();
      j.Key("id");
      j.String(s.ID);
      j.Key("name");
      j.String(s.Name);
      j.Key("description");
      j.String(s.Description);
      if (s.Tags) {
        j.Key("tags");
        j.Strings(*s.Tags);
      }
      j.EndObject();
    }
    j.EndArray();
  }
  if (reg.Labels) {
    j.Key("labels");
    j.Strings(*reg.Labels);
  }
  if (!reg.IssuedAt.IsZero()) {
    j.Key("issuedAt");
    j.Time(reg.IssuedAt);
  }
  if (!reg.Proof.empty()) {
    j.Key("proof");
    j.String(reg.Proof);
  }
  j.EndObject();
  return out;
}

}  // namespace zarn::bench
