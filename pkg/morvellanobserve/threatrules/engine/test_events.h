// Tests only: stand-in events and the RE2 oracle behind `matches`.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>

#include "pkg/morvellanobserve/threatrules/engine/env.h"
#include "pkg/morvellanobserve/threatrules/engine/standin.h"

namespace wispen::morvellanobserve::threatrules::testing {

inline const Schema& TestSchema() {
  static const Schema kSchema = StandInEventSchema();
  return kSchema;
}

inline std::shared_ptr<StandInRecord> NewRecord(std::string_view type) {
  return std::make_shared<StandInRecord>(TestSchema(), type);
}

// An event with an id and an action and nothing else.
inline std::shared_ptr<StandInRecord> NewEvent(std::string action = "command.executed") {
  auto info = NewRecord("EventInfo");
  info->Set("id", HostValue::String("ev-1")).Set("action", HostValue::String(action));
  auto e = NewRecord("Event");
  e->Set("timestamp", HostValue::String("2026-01-02T03:04:05Z"))
      .Set("sequence", HostValue::Uint(7))
      .Set("event", info);
  return e;
}

inline std::shared_ptr<StandInRecord> NewCommand(std::string text) {
  auto c = NewRecord("Command");
  c->Set("command", HostValue::String(std::move(text)));
  return c;
}

inline Result<cel::RegexMatcher> Re2Pattern(std::string_view pattern) {
  auto re = std::make_shared<RE2>(re2::StringPiece(pattern.data(), pattern.size()), RE2::Quiet);
  if (!re->ok()) return Error(re->error());
  return cel::RegexMatcher([re](std::string_view text) {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re);
  });
}

}  // namespace wispen::morvellanobserve::threatrules::testing
