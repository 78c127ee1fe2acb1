// The alignment of a share plan with the trace the cloud already holds: the
// plan is cut to follow the cloud's last event, taken from the session's
// other copy when this one does not hold it.
#include <fmt/core.h>

#include <algorithm>

#include "cmd/handoff/handoff.h"
#include "cmd/share/share.h"
#include "internal/account/share.h"
#include "internal/handoff/sources.h"
#include "internal/share/follow.h"
#include "pkg/morvellanobserve/event/metadata.h"
#include "pkg/morvellanobserve/share/share.h"

namespace wispen::cmd {

namespace ho = handoff;
namespace mo = morvellanobserve;

namespace {

// The other copy of the session: the store's for a log subject, the log's
// for a store subject.
std::optional<shareSubject> otherShareCopy(const cli::Command& c, const shareSubject& subject) {
  if (subject.fromLog) {
    auto sources = shareSources(c);
    if (!sources) return std::nullopt;
    auto found = ho::Find(*sources, subject.session.Harness, subject.session.ID);
    if (!found || found->ID != subject.session.ID) return std::nullopt;
    shareSubject s;
    s.session = std::move(*found);
    s.selectedBy = subject.selectedBy;
    return s;
  }
  auto logged = resolveShareLog(c, subject.session.Harness, subject.session.ID);
  if (!logged) return std::nullopt;
  logged->selectedBy = subject.selectedBy;
  return std::move(*logged);
}

}  // namespace

Result<std::pair<sharePlan, bool>> alignShare(const cli::Command& c, const std::string& external_id,
                                              const mo::ShareTraceStateV1* state,
                                              const sharePlan& plan) {
  if (!state || state->last_event_id.empty()) return std::pair{plan, false};
  const std::string& last = state->last_event_id;
  std::vector<std::string> keys;
  for (const std::string& k : {plan.key, std::string(), plan.fwd.key}) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  }
  // Another copy of the session than the plan's own.
  struct Copy {
    shareSubject subject;
    std::vector<mo::Event> events;
  };
  std::optional<Copy> matched;  // empty with matched_own: the plan's own copy
  bool matched_own = false;
  std::string matched_key;
  auto found = [&] { return matched_own || matched.has_value(); };
  // Tests one copy (none: the plan's own) with every candidate key, in order.
  auto try_copy = [&](std::optional<Copy> copy) -> Status {
    const std::vector<std::string> ids = mo::ShareEventIDs(copy ? copy->events : plan.events);
    for (const auto& k : keys) {
      auto named = share::shareIDsName(ids, k, last);
      if (!named) return named.error();
      if (*named) {
        matched_own = !copy;
        matched = std::move(copy);
        matched_key = k;
        return {};
      }
    }
    return {};
  };
  if (Status st = try_copy(std::nullopt); !st) return st.error();
  std::optional<shareSubject> other;
  if (!found()) {
    other = otherShareCopy(c, plan.subject);
    if (other) {
      if (auto ev = shareEvents(c, *other)) {
        if (Status st = try_copy(Copy{ev->second, ev->first}); !st) return st.error();
      }
    }
  }
  if (!found()) {
    std::optional<shareSubject> store;
    if (!plan.subject.fromLog) {
      store = plan.subject;
    } else if (other && !other->fromLog) {
      store = other;
    }
    if (store) {
      store->alternate = !store->alternate;
      const bool want = store->alternate;
      auto ev = shareEvents(c, *store);
      if (ev && !ev->second.fromLog && ev->second.alternate == want) {
        if (Status st = try_copy(Copy{ev->second, ev->first}); !st) return st.error();
      }
    }
  }
  const std::string site(account::SiteHostName());
  if (!found()) {
    if (share::shareKeyedIDShape(last)) {
      return errors::New(fmt::format(
          "{} on {} names its events under a key Wispen does not hold here: it was shared from "
          "another machine or account, or built by Wispen Cloud from events forwarded under an "
          "endpoint key this account cannot read or that has been replaced since. Uploading this "
          "copy would add every event a second time; refresh it from where it was shared, or "
          "delete the shared trace and share it again to start over",
          external_id, site));
    }
    return errors::New(fmt::format(
        "{} on {} was built from a different copy of this session than Wispen can read now (its "
        "store and the runtime log name events differently), so uploading it would duplicate "
        "every event; delete the shared trace and share it again to start over",
        external_id, site));
  }
  if (matched_key.empty() && plan.fwd.metadataOnly && plan.fwd.hash != mo::kMetadataHashPlain) {
    return errors::New(fmt::format(
        "{0} on {1} names its events by their plain ids, and this endpoint's Metadata-only "
        "forwarding now writes {2} hashes and keyed ids: a plain id is derived from the whole "
        "event, text included, so adding to the trace would publish ids that confirm guessed "
        "prompts and output. Delete the shared trace on {1} and share the session again to "
        "publish it with keyed ids",
        external_id, site, plan.fwd.hash));
  }
  sharePlan out = plan;
  if (!matched_own) {
    // Another copy's events are the decoding of no line the plan holds.
    out.subject = std::move(matched->subject);
    out.events = std::move(matched->events);
    out.lines.clear();
  }
  if (matched_key != plan.key) {
    auto rec = share::recordShareKey(external_id, matched_key, true);
    if (!rec) return rec.error();
    out.key = matched_key;
  }
  const bool changed = out.subject.fromLog != plan.subject.fromLog ||
                       out.subject.alternate != plan.subject.alternate || out.key != plan.key;
  return std::pair{std::move(out), changed};
}

}  // namespace wispen::cmd
