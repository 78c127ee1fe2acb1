// The share bundle: a session's events turned into one trace bundle that is
// safe to leave the machine (shareable events only, sanitised, local paths
// rewritten to "." and "~", optionally reduced to metadata, stable ids,
// ordered by time, no duplicates, a summary without local paths).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/event/metadata.h"
#include "pkg/morvellanobserve/trace/trace_builder.h"

namespace wispen::morvellanobserve {

struct ShareResumeFacts;

struct ShareBundleOptions {
  // Paths inside it become relative; empty: the first session working
  // directory of the events.
  std::string directory{};
  // Paths under it start with "~"; empty: the account's home directory,
  // unless no_home_lookup.
  std::string home{};
  bool no_home_lookup = false;
  std::string version{};
  // The zero time point means now (sys::Now).
  std::chrono::system_clock::time_point generated_at{};
  // When set, every shared event is reduced to metadata under it.
  std::optional<MetadataDigest> metadata{};
  // When set, shared event ids pass through its EventID.
  std::optional<MetadataDigest> keyed_ids{};
  // When set, each shared event goes to it as soon as it is numbered, in the
  // bundle's order, with its encoding (what json::Marshal gives for it as
  // numbered) and its ShareResumeFactsOf, and the bundle's events and spans
  // stay empty: a caller that encodes or sends the events as they come never
  // holds them all. The encoding and facts are made where the event was
  // converted (on another thread, so that a sink keeping them for long keeps
  // copies: memory a worker allocated stays in its allocator's arena, which
  // cannot give back a page that holds it).
  // Events out of time order make the build start over: `event_sink_restart`
  // is called first, and the sink then receives every event again.
  std::function<void(TraceEventV1&&, std::string_view, const ShareResumeFacts&)>
      encoded_event_sink{};
  std::function<void()> event_sink_restart{};
  // When set, one per event: the line the event is exactly the decoding of
  // (unchanged since), or "" when not known. An event that encodes back to
  // its line is cloned by a copy rather than through its encoding.
  const std::vector<std::string_view>* lines = nullptr;
  // Threads that convert events at once (the sink and the bundle still get
  // them in order, the same whatever the count): 0 for one per processor
  // (at most 8), 1 for the calling thread alone. A short session is always
  // converted on the calling thread.
  int convert_threads = 0;
};

// The shareable bundle of `events`. Never fails: an input without shareable
// events gives a bundle without events.
TraceBundleV1 BuildShareBundle(const std::vector<Event>& events, const ShareBundleOptions& opts);

namespace detail {

// Rewrites local paths relative to a directory and the home directory. Each
// is dropped when 2 or fewer characters remain after trailing separators are
// removed, so "/" or "C:\" never count.
class PathScrubber {
 public:
  PathScrubber(std::string_view directory, std::string_view home);
  // "." for the directory itself, the relative rest for a path inside it,
  // else `Text`.
  std::string Path(std::string_view p) const;
  // Bounded occurrences of the directory become ".", then of home "~".
  std::string Text(std::string_view s) const;
  // Every text in the value scrubbed with `Text`; map keys unchanged.
  json::Value Value(const json::Value& v) const;
  std::map<std::string, json::Value> Args(const std::map<std::string, json::Value>& m) const;
  // Scrubs the event's texts, paths, sub-records and raw attributes in place.
  void ScrubEvent(Event& e) const;

 private:
  std::string dir_;
  std::string home_;
};

// Replaces each occurrence of `prefix` in `s` that stands as a whole path
// (see the boundary rules) with `replacement`.
std::string replacePathPrefix(std::string_view s, std::string_view prefix,
                              std::string_view replacement);

// Tool arguments out of a raw map: the first of "tool_input", "toolInput",
// "arguments", "args", "input" that reads as a non-empty object.
std::optional<json::Value> rawToolArgs(const std::map<std::string, json::Value>& raw);

}  // namespace detail

// Replaceable lookup of the account's home directory ("" when unknown).
std::string DefaultShareHomeDir();
inline std::function<std::string()> ShareHomeDir = DefaultShareHomeDir;

}  // namespace wispen::morvellanobserve
