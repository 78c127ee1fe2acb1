#include "pkg/morvellanobserve/share/share_bundle.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/subrecord_json.h"
#include "pkg/morvellanobserve/sanitize/sanitize_event.h"
#include "pkg/morvellanobserve/share/share.h"
#include "pkg/morvellanobserve/text/text_detail.h"
#include "pkg/morvellanobserve/traceevent/trace_event.h"

namespace wispen::morvellanobserve {

namespace {

using detail::TrimSpace;

std::string StripSeparators(std::string_view s) {
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  if (s.size() <= 2) return "";
  return std::string(s);
}

bool AsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool PathChar(char c) {
  return AsciiAlnum(c) || c == '-' || c == '.' || c == '/' || c == '\\' || c == '_' || c == '~';
}
bool NameChar(char c) { return AsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool EndsSentence(std::string_view rest) {
  if (rest.empty()) return false;
  if (rest[0] != '-' && rest[0] != '.' && rest[0] != '~') return false;
  return rest.size() == 1 || !NameChar(rest[1]);
}

// A typed sub-record through its JSON form with every text scrubbed; nullopt
// when the round trip fails.
template <class T>
std::optional<T> ScrubTyped(const T& record, const detail::PathScrubber& s) {
  auto parsed = json::Parse(MarshalSubRecord(record));
  if (!parsed) return std::nullopt;
  json::Value scrubbed = s.Value(*parsed);
  T out{};
  if (!DecodeSubRecord(std::move(scrubbed), out)) return std::nullopt;
  return out;
}

template <class T>
void ScrubOptional(std::optional<T>& field, const detail::PathScrubber& s) {
  if (field) field = ScrubTyped(*field, s);
}

template <class T>
void ScrubOptional(Boxed<T>& field, const detail::PathScrubber& s) {
  if (field) field = ScrubTyped(*field, s);
}

std::string ProjectName(std::string_view path, std::string_view home) {
  if (path.empty() || detail::samePath(path, home)) return "";
  return detail::lastPathSegment(path);
}

std::string BranchName(std::string_view b) {
  std::string t(TrimSpace(b));
  return t == "HEAD" ? "" : t;
}

void ShareSummaryForPublication(TraceSummaryV1& s, const std::vector<Event>& events,
                                std::string_view home) {
  if (s.session) s.session->working_directory.clear();
  std::string directory, remote, branch, commit, project, run_commit;
  for (const auto& e : events) {
    if (directory.empty() && e.session) directory = e.session->working_directory;
    if (remote.empty() && e.vcs && e.vcs->repository && e.vcs->repository->url) {
      remote = ShareRemoteURL(e.vcs->repository->url->full);
    }
    const VCSRefHeadInfo* head =
        e.vcs && e.vcs->ref && e.vcs->ref->head ? &*e.vcs->ref->head : nullptr;
    if (branch.empty() && head) branch = BranchName(head->name);
    if (branch.empty() && e.run) branch = BranchName(e.run->branch);
    if (head && !head->revision.empty()) commit = head->revision;
    if (run_commit.empty() && e.run && !e.run->commit.empty()) run_commit = e.run->commit;
    if (project.empty() && e.run) project = ProjectName(e.run->repository, home);
    if (project.empty()) project = ProjectName(e.repository, home);
  }
  if (commit.empty()) commit = run_commit;
  if (project.empty() && !remote.empty()) {
    project = detail::lastPathSegment(remote);
    if (project.ends_with(".git")) project.resize(project.size() - 4);
  }
  if (project.empty()) project = ProjectName(directory, home);
  project = detail::lastPathSegment(project);
  if (project.empty() || project == "." || project == "~" || project == "..") {
    s.project.reset();
  } else {
    s.project = TraceProjectV1{project};
  }
  TraceRepositoryV1 repo = s.repository.value_or(TraceRepositoryV1{});
  repo.path.clear();
  repo.branch = BranchName(repo.branch);
  if (repo.branch.empty()) repo.branch = branch;
  if (repo.remote_url.empty()) repo.remote_url = remote;
  if (repo.ref.empty()) repo.ref = commit;
  if (repo == TraceRepositoryV1{}) {
    s.repository.reset();
  } else {
    s.repository = std::move(repo);
  }
}

struct Item {
  Event event;
  TraceEventV1 te;
  std::optional<Time> time;
  int rank = 1;
  // With an encoded sink: te's encoding as numbered 0, and where that 0
  // stands in it (npos when it was not found).
  std::string encoded;
  size_t number_at = std::string::npos;
  ShareResumeFacts facts;
};

// The encoding of an item's event numbered `number`, from the one made
// while it was converted: the number is a plain integer member near the
// front, so only its digits change.
std::string NumberedEncoding(Item& item, int64_t number) {
  if (item.number_at == std::string::npos) return json::Marshal(item.te);
  std::string out = std::move(item.encoded);
  if (number != 0) out.replace(item.number_at, 1, std::to_string(number));
  return out;
}

// What orders two items: time (a missing one last), tool invocations first,
// then the id.
struct ShareBundleItemKey {
  std::optional<Time> time;
  int rank = 1;
  std::string_view id;
};

// Events converted per task, and tasks converted ahead of the one consumed
// per worker: enough to keep every worker busy, few enough that the items in
// flight stay a small part of the session.
constexpr size_t kConvertChunk = 32;
constexpr size_t kConvertAheadPerWorker = 4;

// The worker threads for `threads` (0: one per processor beside the calling
// thread, at most 8) and `n` events; 0 when they run on the calling thread.
size_t ConvertWorkers(int threads, size_t n) {
  if (n < 4 * kConvertChunk) return 0;
  size_t want = threads > 0 ? static_cast<size_t>(threads) : 0;
  if (threads <= 0) {
    const unsigned cores = std::thread::hardware_concurrency();
    want = std::min<size_t>(cores > 1 ? cores - 1 : 1, 8);
  }
  if (want <= 1) return 0;
  return std::min(want, (n + kConvertChunk - 1) / kConvertChunk);
}

// Calls `convert(i, item)` for i in [0, n), on `workers` threads in chunks of
// kConvertChunk events (on the calling thread when 0), and hands each item
// it kept (it returns true) to `consume` on the calling thread, in index
// order, until `consume` returns false. Whatever the threads, `consume` sees
// the same items in the same order.
template <class Convert, class Consume>
void ForEachConvertedInOrder(size_t n, size_t workers, const Convert& convert,
                             const Consume& consume) {
  if (workers == 0) {
    for (size_t i = 0; i < n; ++i) {
      Item item;
      if (convert(i, item) && !consume(item)) return;
    }
    return;
  }
  const size_t chunks = (n + kConvertChunk - 1) / kConvertChunk;
  const size_t ahead = workers * kConvertAheadPerWorker;
  struct Slot {
    std::vector<Item> items;
    bool ready = false;
  };
  std::vector<Slot> ring(ahead);
  std::mutex mu;
  std::condition_variable to_convert, converted;
  size_t next = 0;      // the next chunk to take
  size_t consumed = 0;  // chunks handed on (their slots free again)
  bool stop = false;
  // Whether a chunk may be taken: its slot's last chunk was handed on.
  auto can_take = [&] { return !stop && next < chunks && next < consumed + ahead; };
  // Converts `chunk` into its slot, `items` being a spare vector; called
  // with `lock` held and returns with it held. What the slot held before,
  // consumed long since, is freed here while the lock is released.
  auto convert_chunk = [&](size_t chunk, std::vector<Item>& items,
                           std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    items.clear();
    const size_t end = std::min(n, (chunk + 1) * kConvertChunk);
    items.reserve(end - chunk * kConvertChunk);
    for (size_t i = chunk * kConvertChunk; i < end; ++i) {
      if (!convert(i, items.emplace_back())) items.pop_back();
    }
    lock.lock();
    Slot& slot = ring[chunk % ahead];
    slot.items.swap(items);
    slot.ready = true;
  };
  auto work = [&] {
    std::vector<Item> items;
    std::unique_lock lock(mu);
    for (;;) {
      to_convert.wait(lock, [&] { return stop || next >= chunks || can_take(); });
      if (!can_take()) return;
      convert_chunk(next++, items, lock);
      converted.notify_one();
    }
  };
  std::vector<std::thread> threads;
  // However this ends, the workers stop and are joined before what they
  // share goes.
  struct StopWorkers {
    std::mutex& mu;
    std::condition_variable& to_convert;
    bool& stop;
    std::vector<std::thread>& threads;
    ~StopWorkers() {
      {
        std::lock_guard lock(mu);
        stop = true;
      }
      to_convert.notify_all();
      for (auto& t : threads) t.join();
    }
  } stop_workers{mu, to_convert, stop, threads};
  threads.reserve(workers);
  try {
    for (size_t w = 0; w < workers; ++w) threads.emplace_back(work);
  } catch (const std::system_error&) {
    // No more threads to be had: the ones started and the calling thread
    // convert every chunk between them.
  }
  std::vector<Item> taken, spare;
  for (size_t chunk = 0; chunk < chunks; ++chunk) {
    {
      std::unique_lock lock(mu);
      Slot& slot = ring[chunk % ahead];
      // Rather than wait (the workers may have fewer processors than
      // threads on a busy machine), the calling thread converts the next
      // chunk itself, which may be the one it waits for.
      while (!slot.ready) {
        if (can_take()) {
          convert_chunk(next++, spare, lock);
        } else {
          converted.wait(lock);
        }
      }
      // The items consumed from this slot before go back to it, for the
      // thread that fills it next to free.
      taken.swap(slot.items);
      slot.ready = false;
      consumed = chunk + 1;
    }
    to_convert.notify_one();
    bool go_on = true;
    for (Item& item : taken) {
      if (!consume(item)) {
        go_on = false;
        break;
      }
    }
    if (!go_on) break;
  }
}

}  // namespace

std::string DefaultShareHomeDir() {
  if (auto h = sys::Getenv("HOME"); h && !h->empty()) return *h;
  struct passwd pw;
  struct passwd* out = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &out) == 0 && out != nullptr &&
      out->pw_dir != nullptr) {
    return out->pw_dir;
  }
  return "";
}

namespace detail {

std::string replacePathPrefix(std::string_view s, std::string_view p, std::string_view r) {
  if (p.empty() || s.find(p) == std::string_view::npos) return std::string(s);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t at = s.find(p, pos);
    if (at == std::string_view::npos) break;
    size_t end = at + p.size();
    bool left = at == 0 || !PathChar(s[at - 1]) || (at >= 3 && s.substr(at - 3, 3) == "://");
    bool right = false;
    if (left) {
      std::string_view rest = s.substr(end);
      right = rest.empty() || !NameChar(rest[0]) || EndsSentence(rest);
    }
    out.append(s, pos, at - pos);
    if (left && right) {
      out.append(r);
    } else {
      out.append(p);
    }
    pos = end;
  }
  out.append(s.substr(pos));
  return out;
}

PathScrubber::PathScrubber(std::string_view directory, std::string_view home)
    : dir_(StripSeparators(directory)), home_(StripSeparators(home)) {}

std::string PathScrubber::Path(std::string_view p) const {
  if (p.empty()) return "";
  if (!dir_.empty()) {
    if (p == dir_) return ".";
    if (p.size() > dir_.size() && p.starts_with(dir_) &&
        (p[dir_.size()] == '/' || p[dir_.size()] == '\\')) {
      return std::string(p.substr(dir_.size() + 1));
    }
  }
  return Text(p);
}

std::string PathScrubber::Text(std::string_view s) const {
  if (s.empty()) return "";
  std::string out(s);
  if (!dir_.empty()) out = replacePathPrefix(out, dir_, ".");
  if (!home_.empty()) out = replacePathPrefix(out, home_, "~");
  return out;
}

json::Value PathScrubber::Value(const json::Value& v) const {
  switch (v.kind()) {
    case json::Kind::kString:
      return json::Value::String(Text(v.text()));
    case json::Kind::kArray: {
      std::vector<json::Value> items;
      items.reserve(v.items().size());
      for (const auto& item : v.items()) items.push_back(Value(item));
      return json::Value::Array(std::move(items));
    }
    case json::Kind::kObject: {
      std::vector<json::Member> members;
      members.reserve(v.members().size());
      for (const auto& m : v.members()) members.push_back({m.key, Value(m.value)});
      return json::Value::Object(std::move(members));
    }
    default:
      return v;
  }
}

std::map<std::string, json::Value> PathScrubber::Args(
    const std::map<std::string, json::Value>& m) const {
  std::map<std::string, json::Value> out;
  for (const auto& [k, v] : m) out.emplace(k, Value(v));
  return out;
}

void PathScrubber::ScrubEvent(Event& e) const {
  e.message = Text(e.message);
  e.repository = Path(e.repository);
  if (e.session) e.session->working_directory = Path(e.session->working_directory);
  if (e.prompt) e.prompt->text = Text(e.prompt->text);
  if (e.tool) {
    e.tool->name = Text(e.tool->name);
    e.tool->command = Text(e.tool->command);
    e.tool->path = Path(e.tool->path);
  }
  if (e.command) {
    e.command->command = Text(e.command->command);
    e.command->output = Text(e.command->output);
  }
  if (e.file) {
    e.file->path = Path(e.file->path);
    e.file->diff = Text(e.file->diff);
  }
  if (e.approval) e.approval->reason = Text(e.approval->reason);
  if (e.policy) {
    e.policy->name = Text(e.policy->name);
    e.policy->reason = Text(e.policy->reason);
  }
  ScrubOptional(e.error, *this);
  ScrubOptional(e.mcp, *this);
  ScrubOptional(e.gen_ai, *this);
  ScrubOptional(e.vcs, *this);
  ScrubOptional(e.run, *this);
  ScrubOptional(e.system_context, *this);
  ScrubOptional(e.handoff, *this);
  e.raw = Args(e.raw);
}

std::optional<json::Value> rawToolArgs(const std::map<std::string, json::Value>& raw) {
  for (std::string_view key : {"tool_input", "toolInput", "arguments", "args", "input"}) {
    auto it = raw.find(std::string(key));
    if (it == raw.end()) continue;
    if (auto obj = objectValue(it->second)) return obj;
  }
  return std::nullopt;
}

}  // namespace detail

TraceBundleV1 BuildShareBundle(const std::vector<Event>& events, const ShareBundleOptions& opts) {
  std::string directory = opts.directory;
  if (directory.empty()) {
    for (const auto& e : events) {
      if (e.session && !e.session->working_directory.empty()) {
        directory = e.session->working_directory;
        break;
      }
    }
  }
  std::string home = opts.home;
  if (home.empty() && !opts.no_home_lookup) home = ShareHomeDir();
  detail::PathScrubber scrubber(directory, home);
  const MetadataDigest* metadata = opts.metadata ? &*opts.metadata : nullptr;

  const bool has_lines = opts.lines && opts.lines->size() == events.size();
  // Reads only what the build does not change (the events, the options, the
  // scrubber), so that several threads convert events at once.
  auto convert = [&](size_t index, Item& item) {
    const Event& original = events[index];
    if (!ShareProjects(original)) return false;
    Event& e = item.event;
    std::string id = detail::cloneWithShareEventIDInto(
        original, e, has_lines ? (*opts.lines)[index] : std::string_view{});
    if (opts.keyed_ids) id = EventID(&*opts.keyed_ids, id);
    SanitizeEventInPlace(e, int64_t{1} << 30, true, 0, nullptr);
    scrubber.ScrubEvent(e);
    NormalizeTraceEvent(e);
    if (metadata) StripToMetadata(&e, metadata);
    e.event.id = id;
    TraceEventV1& te = item.te;
    te = TraceEventFromEvent(id, 0, e);
    if (te.tool && te.tool->arguments.is_null()) {
      if (auto args = detail::rawToolArgs(e.raw)) te.tool->arguments = std::move(*args);
    }
    item.time = detail::traceEventTime(te);
    item.rank = detail::traceToolInvocation(te) ? 0 : 1;
    if (opts.encoded_event_sink) {
      // The members before the number are the id alone, and a quoted id
      // holds no unescaped quote, so the first match is the number itself.
      item.encoded = json::Marshal(te);
      constexpr std::string_view kNumberZero = ",\"number\":0,";
      const size_t at = item.encoded.find(kNumberZero);
      item.number_at = at == std::string::npos ? at : at + kNumberZero.size() - 2;
      item.facts = ShareResumeFactsOf(te);
    }
    return true;
  };
  const size_t workers = ConvertWorkers(opts.convert_threads, events.size());
  auto before = [](const ShareBundleItemKey& a, const ShareBundleItemKey& b) {
    if (a.time.has_value() != b.time.has_value()) return a.time.has_value();
    if (!a.time) return false;
    if (a.time->unix_seconds != b.time->unix_seconds) {
      return a.time->unix_seconds < b.time->unix_seconds;
    }
    if (a.time->nanos != b.time->nanos) return a.time->nanos < b.time->nanos;
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.id < b.id;
  };

  const bool sink = static_cast<bool>(opts.encoded_event_sink);
  std::optional<TraceBuilder> builder;
  // Only membership is asked of it, once per event: hashed, not ordered.
  std::unordered_set<std::string> seen;
  seen.reserve(events.size());
  int64_t handed_on = 0;
  auto add = [&](Item& item) {
    if (!seen.insert(item.te.id).second) return;
    if (!builder) {
      builder = NewTraceBuilder(detail::shareTraceID(item.event), item.event);
      if (!sink) builder->Reserve(events.size());
    }
    if (sink) {
      item.te.number = ++handed_on;
      builder->Fold(item.event, item.te);
      const std::string text = NumberedEncoding(item, item.te.number);
      opts.encoded_event_sink(std::move(item.te), text, item.facts);
    } else {
      builder->Add(item.event, std::move(item.te));
    }
  };

  // A session in order (the usual case) goes to the builder one event at a
  // time, so no converted copy of the whole session is held beside the
  // builder's own. The first event out of order starts over, with every
  // event converted first and then sorted.
  bool in_order = true;
  {
    std::optional<ShareBundleItemKey> last;
    std::string last_id;  // the id `last` views: the item's own goes to the builder
    ForEachConvertedInOrder(events.size(), workers, convert, [&](Item& item) {
      ShareBundleItemKey key{item.time, item.rank, item.te.id};
      if (last && before(key, *last)) {
        in_order = false;
        return false;
      }
      last_id = item.te.id;
      key.id = last_id;
      last = key;
      add(item);
      return true;
    });
  }
  if (!in_order) {
    builder.reset();
    seen.clear();
    handed_on = 0;
    if (sink && opts.event_sink_restart) opts.event_sink_restart();
    std::vector<Item> items;
    items.reserve(events.size());
    ForEachConvertedInOrder(events.size(), workers, convert, [&](Item& item) {
      items.push_back(std::move(item));
      return true;
    });
    // The items stay where they are; only their positions are sorted.
    std::vector<size_t> order(items.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&items, &before](size_t ia, size_t ib) {
      const Item& a = items[ia];
      const Item& b = items[ib];
      return before(ShareBundleItemKey{a.time, a.rank, a.te.id}, ShareBundleItemKey{b.time, b.rank, b.te.id});
    });
    for (size_t i : order) add(items[i]);
  }

  auto generated = opts.generated_at;
  if (generated == std::chrono::system_clock::time_point{}) generated = sys::Now();
  std::string generated_text = FormatTimestamp(generated);

  if (!builder) {
    Event empty;
    builder = NewTraceBuilder(TraceProjectionID(empty), empty);
  }
  TraceBundleV1 bundle = std::move(*builder).Bundle("cli", generated_text, opts.version);
  bundle.range.reset();
  ShareSummaryForPublication(bundle.summary, events, home);
  return bundle;
}

}  // namespace wispen::morvellanobserve
