// The install targets: the catalogue of target names and aliases every
// command that names a runtime shares, the automatic table keyed by the
// registry's harness names, and the resolution of a harness selection
// ("auto", "all" or a list) into OpenTelemetry and hook targets. The tables
// are fixed at start and never change.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/harness.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::harness {

// "otlp" or "hook".
using endpointTargetKind = std::string;
inline constexpr std::string_view kTargetOTLP = "otlp";
inline constexpr std::string_view kTargetHook = "hook";

struct endpointTarget {
  std::string Name;
  endpointTargetKind Kind;
};

// Trimmed, lower-cased, "_" read as "-".
std::string normalizeHarnessKey(std::string_view text);

// The endpoint-name lookup; an empty key is never found.
struct FoundTarget {
  std::string name;
  endpointTargetKind kind;
  bool found = false;
};
FoundTarget normalizeEndpointTarget(std::string_view text);
// The hook-name lookup: (canonical name, found).
std::pair<std::string, bool> normalizeHookTarget(std::string_view text);

// The comma-separated items, each trimmed, empty ones dropped, order kept.
std::vector<std::string> splitCSV(std::string_view text);
// An empty list for a blank text, else splitCSV.
std::vector<std::string> splitHarnessCSV(std::string_view text);

struct skippedEndpointTarget {
  std::string Name;
  std::string Reason;
};

struct ResolvedTargets {
  std::vector<std::string> otlp;
  std::vector<std::string> hooks;
  std::vector<skippedEndpointTarget> skipped;
  bool auto_selected = false;
};
// The result as {"otlp":[...],"hooks":[...],"skipped":[{"name","reason"}],"auto":bool}.
std::string EncodeResolvedTargets(const ResolvedTargets& r);

// An explicit list: "unsupported harness %q" for the first unknown item;
// blank items are passed over; the OTLP target of a runtime whose descriptor
// says otlp_brings_hooks also selects its hooks.
Result<ResolvedTargets> splitEndpointTargets(const std::vector<std::string>& names);
// A --harness value against discovered records: "all", "auto" or a list.
Result<ResolvedTargets> resolveEndpointTargets(std::string_view selection,
                                               const std::vector<Harness>& harnesses);
// Canonical, duplicate-free hook targets; "unsupported hook harness %q" for
// the first item that is not a hook name.
Result<std::vector<std::string>> canonicalHookTargets(const std::vector<std::string>& names);

// The 31 canonical hook target names, catalogue order.
const std::vector<std::string>& HookTargetNames();
// The 30 targets of --all (without claude), in their fixed order; at level
// "project" without the seven user-scope-only targets.
std::vector<std::string> AllHookTargets(std::string_view level);

}  // namespace wispen::endpoint::harness
