#include "internal/tokens/tokens.h"

#include <algorithm>
#include <optional>

#include "internal/tokens/tokens_detail.h"
#include "lib/sys/sys.h"
#include "lib/unicode/unicode.h"
#include "pkg/morvellanobserve/event/harness.h"
#include "pkg/morvellanobserve/usage/usage_channels.h"

namespace wispen::tokens {

namespace {

using detail::TrimLower;

}  // namespace

bool LiveScopeFor(std::string_view endpoint, std::string_view harness, std::string_view session,
                  LiveScope& out) {
  morvellanobserve::LiveUsageScope scope;
  if (!morvellanobserve::LiveUsageScopeFor(endpoint, harness, session, scope)) return false;
  out.endpoint = std::move(scope.endpoint);
  out.harness = std::move(scope.harness);
  out.session = std::move(scope.session);
  return true;
}

bool LiveCaptureMethod(std::string_view collection_method) {
  return morvellanobserve::IsLiveCollectionMethod(TrimLower(collection_method));
}

bool LiveCaptureKey(const morvellanobserve::Event& event, LiveCapture& out) {
  std::string method = TrimLower(event.harness.collection_method);
  if (!morvellanobserve::IsLiveCollectionMethod(method)) return false;
  if (!event.session) return false;
  LiveScope scope;
  if (!LiveScopeFor(event.endpoint.hostname, event.harness.name, event.session->id, scope)) return false;
  auto t = morvellanobserve::ParseTimestamp(event.timestamp);
  if (!t || t->IsZero()) return false;
  out.key = scope.endpoint;
  out.key += '\0';
  out.key += scope.harness;
  out.key += '\0';
  out.key += scope.session;
  out.key += '\0';
  out.key += method;
  out.at = *t;
  return true;
}

bool CarriesUsage(const morvellanobserve::Event& event) {
  if (event.gen_ai && (event.gen_ai->usage || event.gen_ai->context)) return true;
  return event.session && !sys::TrimSpace(event.session->id).empty() && !event.model.empty();
}

void SlimForUsage(morvellanobserve::Event& event) {
  morvellanobserve::Event s;
  s.timestamp = std::move(event.timestamp);
  s.sequence = event.sequence;
  s.event.action = std::move(event.event.action);
  s.endpoint.hostname = std::move(event.endpoint.hostname);
  s.user.name = std::move(event.user.name);
  s.user.uid = std::move(event.user.uid);
  s.harness.name = std::move(event.harness.name);
  s.harness.collection_method = std::move(event.harness.collection_method);
  if (event.run) {
    morvellanobserve::RunInfo run;
    run.provider = std::move(event.run->provider);
    run.run_id = std::move(event.run->run_id);
    s.run = std::move(run);
  }
  if (event.session) {
    morvellanobserve::SessionInfo session;
    session.id = std::move(event.session->id);
    s.session = std::move(session);
  }
  s.trace = std::move(event.trace);
  if (event.gen_ai && (event.gen_ai->usage || event.gen_ai->context)) {
    morvellanobserve::GenAIInfo g;
    g.usage = std::move(event.gen_ai->usage);
    g.context = std::move(event.gen_ai->context);
    // The response id lets a polled and a live record of one request meet.
    if (event.gen_ai->response && !event.gen_ai->response->id.empty()) {
      morvellanobserve::GenAIResponseInfo response;
      response.id = std::move(event.gen_ai->response->id);
      g.response = std::move(response);
    }
    s.gen_ai = std::move(g);
  }
  s.model = std::move(event.model);
  s.repository = std::move(event.repository);
  s.message = std::move(event.message);
  if (!event.raw.empty()) {
    detail::SlimRawForUsage(event.raw);
    s.raw = std::move(event.raw);
  }
  event = std::move(s);
}

namespace detail {

void SlimRawForUsage(std::map<std::string, json::Value>& raw) {
  // Read before anything is cut: it may come from a member that is.
  std::optional<std::string> token_source;
  if (const std::string* source = RawTokenSource(raw)) token_source = *source;
  const std::vector<std::string_view>& stores = StoreProvenanceKeys();
  for (auto it = raw.begin(); it != raw.end();) {
    const std::string& key = it->first;
    json::Value& value = it->second;
    if (value.is_string() && (key == "metric_temporality" || key == "metric_name" || key == "source" ||
                              key == "turn_start_timestamp" || key == "gen_ai.operation.name")) {
      ++it;
      continue;
    }
    if (value.is_object() && std::find(stores.begin(), stores.end(), key) != stores.end()) {
      // A store's provenance, its source alone: left as it is when that is
      // all it holds.
      const std::vector<json::Member>& members = value.members();
      if (!(members.size() == 1 && members[0].key == "source" && members[0].value.is_string())) {
        const json::Value* source = value.Find("source");
        json::Value source_only = json::Value::Object();
        if (source && source->is_string()) source_only.Set("source", *source);
        value = std::move(source_only);
      }
      ++it;
      continue;
    }
    it = raw.erase(it);
  }
  // Kept at the top, wherever the collector put it; it takes the place of
  // a store's provenance under that name.
  if (token_source) raw.insert_or_assign("token_source", json::Value::String(std::move(*token_source)));
}

}  // namespace detail

}  // namespace wispen::tokens
