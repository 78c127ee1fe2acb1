#include "pkg/morvellanobserve/event/event.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>

#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/text/text_detail.h"

namespace wispen::morvellanobserve {

bool PresentLists::Has(std::string_view path) const {
  return paths_ && std::binary_search(paths_->begin(), paths_->end(), path, std::less<>());
}

void PresentLists::Set(std::string_view path, bool present) {
  if (!paths_) {
    if (!present) return;
    paths_.emplace();
  }
  auto at = std::lower_bound(paths_->begin(), paths_->end(), path, std::less<>());
  const bool there = at != paths_->end() && *at == path;
  if (present && !there) paths_->insert(at, std::string(path));
  if (!present && there) paths_->erase(at);
}

void PresentLists::ClearBelow(std::string_view prefix) {
  if (!paths_) return;
  std::erase_if(*paths_, [prefix](const std::string& p) {
    return p.size() > prefix.size() && p.starts_with(prefix) && p[prefix.size()] == '.';
  });
}

namespace {

// The one-hour count clamped into a total, both possibly absent.
int64_t ClampOneHour(std::optional<int64_t> total, std::optional<int64_t> one_hour) {
  if (!one_hour) return 0;
  int64_t t = total.value_or(0);
  if (t >= 0 && *one_hour >= 0) return std::min(t, *one_hour);
  return 0;
}

int64_t GrowthSince(int64_t now, int64_t before) {
  // Saturate rather than overflow on absurd inputs.
  if (before < 0 && now > INT64_MAX + before) return INT64_MAX;
  int64_t d = now - before;
  return d < 0 ? 0 : d;
}

const char* OperatingSystem() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

}  // namespace

int64_t GenAIUsageCacheCreationInfo::OneHourInputTokens() const {
  return ClampOneHour(input_tokens, ephemeral_1h_input_tokens);
}

GenAIUsageCacheCreationInfo GenAIUsageCacheCreationInfo::Minus(
    const GenAIUsageCacheCreationInfo* earlier) const {
  GenAIUsageCacheCreationInfo out;
  if (input_tokens) {
    int64_t before = earlier && earlier->input_tokens ? *earlier->input_tokens : 0;
    out.input_tokens = GrowthSince(*input_tokens, before);
  }
  if (ephemeral_1h_input_tokens) {
    int64_t before =
        earlier && earlier->ephemeral_1h_input_tokens ? *earlier->ephemeral_1h_input_tokens : 0;
    int64_t grown = GrowthSince(*ephemeral_1h_input_tokens, before);
    out.ephemeral_1h_input_tokens = ClampOneHour(out.input_tokens, grown);
  }
  return out;
}

Event DefaultNewEvent(std::string action, std::string category, Severity severity,
                      HarnessInfo harness, std::string agent_version, std::string message,
                      Origin origin, std::optional<RunInfo> run, std::string fidelity) {
  Event e;
  e.vendor = kVendor;
  e.product = kProduct;
  e.schema_version = kSchemaVersion;
  e.event.kind = kEventKind;
  e.endpoint.os = OperatingSystem();
  e.timestamp = DefaultFormatTimestamp(sys::Now());
  e.event.action = std::move(action);
  e.event.category = std::move(category);
  e.event.fidelity = std::move(fidelity);
  e.severity = severity.empty() ? Severity("info") : std::move(severity);
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) == 0) e.endpoint.hostname = host;
  e.endpoint.agent_version = std::move(agent_version);
  e.user.name = sys::GetenvOr("USER");
  if (e.user.name.empty()) e.user.name = sys::GetenvOr("USERNAME");
  e.user.uid = sys::GetenvOr("UID");
  e.harness = std::move(harness);
  e.message = std::move(message);
  e.origin = std::move(origin);
  e.run = std::move(run);
  return e;
}

ModelProvider SplitModelProvider(std::string_view text) {
  std::string lower = detail::TrimLower(text);
  if (lower.empty()) return {};
  size_t slash = lower.rfind('/');
  if (slash != std::string::npos && slash != 0 && slash != lower.size() - 1) {
    return ModelProvider{lower.substr(slash + 1), lower.substr(0, slash)};
  }
  return ModelProvider{std::move(lower), ""};
}

}  // namespace wispen::morvellanobserve
