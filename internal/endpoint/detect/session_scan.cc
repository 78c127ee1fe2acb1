// The kept scan of the sessions' findings: the place of each event's line
// by session, and what each session's findings are, brought up to date
// with what the log gained.
#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>

#include "internal/endpoint/dashboard/logread/logread.h"
#include "internal/endpoint/dashboard/logread/saved_state.h"
#include "internal/endpoint/detect/detect.h"
#include "internal/endpoint/detect/detect_detail.h"
#include "lib/crypto/crypto.h"
#include "lib/json/writer.h"
#include "lib/linechunks/linechunks.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/fold/fold_spill.h"
#include "pkg/morvellanobserve/rulestore/rulestore.h"
#include "pkg/morvellanobserve/traceevent/trace_event.h"

namespace wispen::endpoint::detect {

namespace lr = dashboard::logread;
using morvellanobserve::Event;
using morvellanobserve::FoldSpill;
using morvellanobserve::Time;

namespace {

// Where an event's line lies: the tracked file's id, offset and size.
struct KeptPlace {
  uint64_t offset = 0;
  uint32_t size = 0;
  uint32_t file = 0;
};

// The walk order of a line as one number: files by id, then offsets.
size_t WalkOrder(uint32_t file, uint64_t offset) { return (static_cast<size_t>(file) << 40) | offset; }

// A finding of a session's last evaluation: the rule, where a whole scan
// places it among the rule's findings (its event's key; a correlation's,
// its session's first event's) and its text as WriteFinding writes it.
struct KeptFinding {
  uint32_t rule = 0;
  tr::EventKey key;
  std::string json;
};

// What a session's evaluation found.
struct SessionFound {
  std::vector<KeptFinding> findings;
  bool failed = false;  // a rule failed on one of its events
};

// The places of a session a Read did not touch are set aside in the
// scan's spill file until a Read needs them.
struct KeptSession {
  morvellanobserve::SetAsideList<KeptPlace> places;  // in walk order
  SessionFound found;
  uint64_t used = 0;  // the scan's line count at its last line
};

// An event whose own timestamp gives no time takes the last one read
// before it in walk order, which may lie in an older file.
struct InheritedTime {
  Time at;
  std::string session;
};

// The times a file's events gave: the first one's offset and the last
// time, when any gave one.
struct FileTimes {
  bool any = false;
  uint64_t first_offset = 0;
  Time last;
};

// An event to evaluate: its scan key and its line.
struct HeldEvent {
  tr::EventKey key;
  KeptPlace place;
};

// Decodes a line as the scan's walk and its evaluation do.
std::optional<Event> DecodeScanLine(std::string_view line) {
  auto e = detail::DecodeWholeForScan(line);
  if (!e) return std::nullopt;
  morvellanobserve::NormalizeTraceEvent(*e);
  return std::move(*e);
}

// Lines of the log handed over by the walk of a whole read, copied out of
// the reader's buffer, and what a thread made of each: what the walk keeps
// of its event and the rules' verdicts on it.
struct LineBatch : linechunks::Task {
  struct In {
    uint32_t file = 0;
    uint32_t size = 0;     // of the line as read (its place's size)
    uint64_t offset = 0;
    size_t at = 0;         // where it starts in `text`
  };
  struct Out {
    bool event = false;    // the line is an event
    bool timed = false;    // its timestamp parsed into `at`, as the walk reads it
    Time at;
    bool scanned = false;    // its place decodes for the evaluation
    bool key_timed = false;  // the timestamp of the event as evaluated parsed
    Time key_at;
    uint64_t sequence = 0;
    std::string session;       // as the walk reads it ("" for none)
    std::string scan_session;  // as the rules see it
    tr::EventVerdicts verdicts;
  };
  std::string text;
  std::vector<In> lines;
  std::vector<Out> out;
};

// What the walk reads of a line's event: that it decoded, its time and its
// session.
void NoteWalk(const Event& e, LineBatch::Out& d) {
  d.event = true;
  if (!e.timestamp.empty())
    if (auto t = morvellanobserve::DefaultParseTimestamp(e.timestamp)) {
      d.timed = true;
      d.at = *t;
    }
  if (e.session) d.session = e.session->id;
}

// What the evaluation's key reads of the event it judges.
void NoteKey(const Event& e, LineBatch::Out& d) {
  d.scanned = true;
  if (auto t = morvellanobserve::DefaultParseTimestamp(e.timestamp)) {
    d.key_timed = true;
    d.key_at = *t;
  }
  d.sequence = e.sequence;
  if (e.session) d.scan_session = e.session->id;
}

// Makes ready one line of a whole read: decoded once as the walk reads it,
// then as its evaluation reads its place back, and judged by the rules. An
// event of an action no rule reads is decoded only as far as the walk and
// its key need (the rules give it no verdicts without reading the rest).
void JudgeLine(const tr::Scanner& scanner, std::string_view line, LineBatch::Out& d) {
  std::string_view text = lr::TrimLine(line);
  if (text.empty()) return;
  // The evaluation reads the line back whole, untrimmed.
  if (text.size() != line.size()) {
    auto e = morvellanobserve::UnmarshalEvent(text);
    if (!e) return;
    NoteWalk(*e, d);
    auto scanned = DecodeScanLine(line);
    // Its place cannot be evaluated: it counts but is not judged.
    if (!scanned) return;
    NoteKey(*scanned, d);
    d.verdicts = scanner.Judge(std::move(*scanned));
    return;
  }
  // The first action member of the line tells which decoder to try first;
  // either way the decoded action decides.
  Event e;
  Result<bool> whole = false;
  if (scanner.Reaches(detail::FirstActionText(text))) {
    auto full = detail::DecodeWholeForScan(text);
    if (!full) return;
    e = std::move(*full);
    whole = true;
  } else {
    whole = detail::DecodeForScan(text, e);
    if (!whole) return;
  }
  NoteWalk(e, d);
  morvellanobserve::NormalizeTraceEvent(e);
  NoteKey(e, d);
  if (!scanner.Reaches(e.event.action)) return;
  if (!*whole) {
    auto full = detail::DecodeWholeForScan(text);
    if (!full) {
      d = LineBatch::Out{};
      return;
    }
    e = std::move(*full);
    morvellanobserve::NormalizeTraceEvent(e);
  }
  d.verdicts = scanner.Judge(std::move(e));
}

// An event of a whole read as it waits for its evaluation in scan order.
struct JudgedEvent {
  tr::EventKey key;
  KeptPlace place;
  uint32_t session = 0;   // index into the scan's session ids
  uint32_t verdicts = 0;  // 1 + index into the verdicts kept; 0 for none
};

}  // namespace

struct SessionScan::State {
  bool user_mode = false;
  std::string rules_dir;
  fs::path log_path;
  std::string rules_fingerprint;
  std::optional<ScanResult> prepared;  // the compiled rules
  std::unordered_map<std::string, uint32_t> rule_of;  // rule id -> place among the rules
  bool unique_ids = true;                             // no two rules share an id
  lr::TrackedFiles marks;
  std::unordered_map<std::string, KeptSession> sessions;
  std::map<std::pair<uint32_t, uint64_t>, InheritedTime> inherited;  // (file, offset) -> time taken
  std::map<uint32_t, FileTimes> times;                                // by file id
  Time last;  // the last time read, for the next line
  bool resumed = false;
  // The live log's unfinished last line, for the last answer only: the
  // session it belongs to and what that session then found.
  bool tail_counted = false;
  std::string tail_session;
  SessionFound tail_found;
  // That line as it was read (its file, offset and text) and the last time
  // read before it: a call that reads nothing new and finds the same line
  // answers with what that session found.
  uint32_t tail_file = 0;
  uint64_t tail_offset = 0;
  std::string tail_text;
  Time tail_last;
  size_t evaluated = 0;  // events the last Read evaluated
  // The file the places of quiet sessions are set aside in, opened at the
  // first Read that has some (null when it could not be made), and whether
  // places set aside could not be read back during this Read.
  uint64_t lines = 0;  // lines read, for NoteLine
  bool spill_opened = false;
  std::shared_ptr<FoldSpill> spill;
  bool places_lost = false;
  // The state saved beside the log between runs, when kept: the key of
  // the rule set it was found with, whether the last Read began from it,
  // and when it is saved again.
  bool keep_state = false;
  std::string rules_key;
  bool loaded_state = false;
  lr::StateSchedule schedule;

  // Saves the scan's state when due (see StateSchedule), its bytes made
  // here and written on a thread of its own.
  void SaveIfDue(bool closing);
  // The saved state of this rule set in place of what is kept; false,
  // nothing kept, when there is none that fits.
  bool LoadSaved();

  void Clear() {
    sessions.clear();
    inherited.clear();
    times.clear();
    last = Time{};
  }

  // A session's places, read back first when they are set aside.
  std::vector<KeptPlace>& Places(KeptSession& session) {
    std::vector<KeptPlace>& places = session.places.values();
    if (session.places.Lost()) places_lost = true;
    return places;
  }

  // Sets the places of the sessions this Read did not touch aside (the
  // session of the live log's unfinished line is touched too). The rest
  // stay in memory when a write fails.
  void SetAsideQuiet(const std::set<std::string>& touched) {
    for (auto& [id, session] : sessions) {
      if (session.places.SetAsideNow() || touched.contains(id)) continue;
      if (tail_counted && id == tail_session) continue;
      if (!SetAside(session)) return;
    }
  }

  // Notes a line of `session`; every session_scan_quiet_lines lines, the
  // places of the sessions without a line among the last that many, and
  // more than a few of them, are set aside (read back when a line of
  // theirs or the evaluation needs them).
  void NoteLine(KeptSession& session) {
    session.used = ++lines;
    const uint64_t quiet = std::max<size_t>(detail::session_scan_quiet_lines, 1);
    if (lines % quiet != 0) return;
    for (auto& [id, other] : sessions) {
      if (other.used + quiet > lines || other.places.SetAsideNow() ||
          other.places.size() <= detail::session_scan_few_places)
        continue;
      if (!SetAside(other)) return;
    }
  }

  bool SetAside(KeptSession& session) {
    if (!spill_opened) {
      spill_opened = true;
      spill = FoldSpill::Open();
    }
    return session.places.SetAside(spill);
  }

  // The answer of a Read that could not read places back: what is kept is
  // dropped, and the next Read reads everything again.
  Error LostPlaces() {
    Clear();
    marks.valid = false;
    tail_counted = false;
    tail_session.clear();
    tail_found = SessionFound();
    places_lost = false;
    return errors::New(
        "read back the findings scan's line places from its temporary file: the log is read "
        "again at the next call");
  }

  // The last time an event of a file older than `file` gave.
  Time LastBefore(uint32_t file) const {
    Time t;
    for (const auto& [id, ft] : times) {
      if (id >= file) break;
      if (ft.any) t = ft.last;
    }
    return t;
  }

  // Drops what was read from the file `id`; the sessions that lose events,
  // or whose events now take another time, are evaluated again.
  void Drop(uint32_t id, std::set<std::string>& touched) {
    for (auto it = sessions.begin(); it != sessions.end();) {
      std::vector<KeptPlace>& places = Places(it->second);
      auto keep = std::find_if(places.begin(), places.end(), [&](const KeptPlace& p) { return p.file != id; });
      if (keep != places.begin()) {
        places.erase(places.begin(), keep);
        touched.insert(it->first);
      }
      if (places.empty()) {
        touched.insert(it->first);
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
    times.erase(id);
    for (auto it = inherited.begin(); it != inherited.end();) {
      if (it->first.first == id) {
        it = inherited.erase(it);
        continue;
      }
      // An event before its file's first time took an older file's.
      auto ft = times.find(it->first.first);
      if (ft == times.end() || !ft->second.any || it->first.second < ft->second.first_offset) {
        Time now = LastBefore(it->first.first);
        if (now.unix_seconds != it->second.at.unix_seconds || now.nanos != it->second.at.nanos) {
          it->second.at = now;
          touched.insert(it->second.session);
        }
      }
      ++it;
    }
    last = LastBefore(UINT32_MAX);
  }

  // The kept events of `group` with the keys the walk gave them, read back
  // from their places in walk order (so the reader reads on). Returns how
  // many count as evaluated: those held, and the lines this call read
  // itself (at or past `read_from` of their file, or of a file it did not
  // know) that cannot be read back or decoded again, which the walk counted
  // as it read them.
  size_t Hold(const std::vector<KeptSession*>& group, const std::map<uint32_t, uint64_t>& read_from,
              std::vector<HeldEvent>& held) {
    held.clear();
    for (KeptSession* session : group)
      for (const KeptPlace& p : Places(*session)) held.push_back({tr::EventKey{}, p});
    std::sort(held.begin(), held.end(), [](const HeldEvent& a, const HeldEvent& b) {
      return WalkOrder(a.place.file, a.place.offset) < WalkOrder(b.place.file, b.place.offset);
    });
    lr::PlaceReader reader(marks.opened);
    size_t kept = 0, unread = 0;
    for (size_t i = 0; i < held.size(); ++i) {
      const KeptPlace p = held[i].place;
      std::optional<Event> e;
      if (size_t at = marks.IndexOf(p.file); at != SIZE_MAX)
        if (auto line = reader.Read(lr::LinePlace{static_cast<uint32_t>(at), p.size, p.offset}))
          e = DecodeScanLine(*line);
      if (!e) {
        auto from = read_from.find(p.file);
        if (from == read_from.end() || p.offset >= from->second) ++unread;
        continue;
      }
      held[kept++] = {KeyOf(*e, p), p};
    }
    held.resize(kept);
    return kept + unread;
  }

  // The key of a kept event read back as `e`.
  tr::EventKey KeyOf(const Event& e, const KeptPlace& p) const {
    tr::EventKey key;
    key.seq = e.sequence;
    key.idx = WalkOrder(p.file, p.offset);
    auto it = inherited.find({p.file, p.offset});
    if (it != inherited.end()) {
      key.at = it->second.at;
    } else if (auto t = morvellanobserve::DefaultParseTimestamp(e.timestamp)) {
      key.at = *t;
    }
    return key;
  }
};

SessionScan::SessionScan(bool user_mode, std::string rules_dir, fs::path log_path) : s_(std::make_unique<State>()) {
  s_->user_mode = user_mode;
  s_->rules_dir = std::move(rules_dir);
  s_->log_path = std::move(log_path);
}

SessionScan::~SessionScan() {
  if (s_) s_->SaveIfDue(true);
}

void SessionScan::KeepStateBesideLog() { s_->keep_state = true; }

bool SessionScan::LoadedState() const { return s_->loaded_state; }

void SessionScan::WaitForSave() { s_->schedule.WaitForWrite(); }

namespace {

// The scan's state beside the log: "<log name>.findings-view-<key>.state".
constexpr std::string_view kScanStateView = "findings";
constexpr uint64_t kScanStateVersion = 1;

// The most bytes of one rule file that go into the rule set's key.
constexpr uint64_t kMostRuleFileBytes = uint64_t{16} << 20;

// Writes the regular files under `dir` (sorted by their path in it) as
// their relative path and bytes; an unreadable one as its path alone.
void WriteRuleFiles(lr::StateWriter& w, const fs::path& dir) {
  std::vector<fs::path> paths;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (fs::is_regular_file(it->symlink_status(sec))) paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  w.U(paths.size());
  for (const fs::path& p : paths) {
    w.S(p.lexically_relative(dir).generic_string());
    std::error_code sec;
    const uintmax_t size = fs::file_size(p, sec);
    auto bytes = !sec && size <= kMostRuleFileBytes ? sys::ReadFile(p) : Result<std::string>(errors::New("skip"));
    w.B(bytes.has_value());
    if (bytes) w.S(*bytes);
  }
}

// What the rule set in force is made of: each compiled rule as loaded, and
// the bytes of every file rules come from (the rules directory's or the
// store's, the built-in pack's), so that a changed rule, predicate or
// catalog file or another pack gives another key.
std::string RuleSetKey(const ScanResult& prepared, bool user_mode, std::string_view rules_dir) {
  lr::StateWriter w;
  w.S(rules_dir);
  w.U(prepared.rules.size());
  for (const tr::CompiledRule& c : prepared.rules) {
    const tr::Rule& r = c.rule();
    for (const std::string* t : {&r.id, &r.spec, &r.title, &r.description, &r.severity, &r.status, &r.posture,
                                 &r.match, &r.emit.reason})
      w.S(*t);
    w.I(r.version);
    w.U(r.taxonomy.size());
    for (const auto& [k, v] : r.taxonomy) {
      w.S(k);
      w.S(v);
    }
    w.B(r.correlation.has_value());
    if (r.correlation) {
      w.S(r.correlation->scope);
      w.S(r.correlation->window);
      w.S(r.correlation->order);
      w.U(r.correlation->steps.size());
      for (const tr::CorrelationStep& step : r.correlation->steps) {
        w.S(step.id);
        w.S(step.match);
      }
    }
  }
  const std::string dir(sys::TrimSpace(rules_dir));
  WriteRuleFiles(w, dir.empty() ? StoreDir(user_mode) : fs::path(dir));
  const auto pack = morvellanobserve::rulestore::BaselineFiles();
  w.U(pack.size());
  for (const tr::PackFile& f : pack) {
    w.S(f.path);
    w.S(f.data);
  }
  return crypto::Sha256Hex(w.bytes());
}

}  // namespace

void SessionScan::State::SaveIfDue(bool closing) {
  if (!keep_state || !prepared || !marks.valid || marks.files.empty() || rules_key.empty()) return;
  const uint64_t progress = lr::MarksProgress(marks);
  if (!schedule.Due(progress, closing)) return;
  lr::StateWriter w;
  w.S(rules_key);
  std::map<uint32_t, int> archive_of;
  for (const auto& f : marks.files) archive_of[f.id] = 0;
  if (!lr::WriteTrackedFiles(w, marks, archive_of, marks.files.front().id)) return;
  w.U(lines);
  w.T(last);
  w.U(times.size());
  for (const auto& [id, ft] : times) {
    w.U(id);
    w.B(ft.any);
    w.U(ft.first_offset);
    w.T(ft.last);
  }
  w.U(inherited.size());
  for (const auto& [at, it] : inherited) {
    w.U(at.first);
    w.U(at.second);
    w.T(it.at);
    w.S(it.session);
  }
  w.U(sessions.size());
  for (auto& [id, session] : sessions) {
    w.S(id);
    w.U(session.used);
    w.B(session.found.failed);
    w.U(session.found.findings.size());
    for (const KeptFinding& k : session.found.findings) {
      w.U(k.rule);
      w.T(k.key.at);
      w.U(k.key.seq);
      w.U(k.key.idx);
      w.S(k.json);
    }
    // Places set aside are read back through a copy, so that they stay aside.
    std::optional<morvellanobserve::SetAsideList<KeptPlace>> copy;
    if (session.places.SetAsideNow()) copy.emplace(session.places);
    const std::vector<KeptPlace>& places = copy ? copy->values() : session.places.values();
    if (copy ? copy->Lost() : session.places.Lost()) return;
    w.U(places.size());
    for (const KeptPlace& p : places) {
      w.U(p.file);
      w.U(p.offset);
      w.U(p.size);
    }
  }
  schedule.WaitForWrite();
  schedule.writing = std::async(std::launch::async, [log = log_path, key = rules_key, body = std::move(w.bytes())] {
    return lr::SaveViewState(log, kScanStateView, key, kScanStateVersion, body);
  });
  schedule.Saved(progress);
}

bool SessionScan::State::LoadSaved() {
  if (schedule.newer) return false;
  bool newer = false;
  auto body = lr::LoadViewStateBody(log_path, kScanStateView, rules_key, kScanStateVersion, newer);
  schedule.newer = newer;
  if (!body) return false;
  // The body is read from the file as it is decoded and its pages given
  // back behind the reading; it is trusted once read whole (r.Done()).
  lr::StateReader r(*body);
  Clear();
  marks = lr::TrackedFiles{};
  auto fail = [&] {
    Clear();
    marks = lr::TrackedFiles{};
    lines = 0;
    return false;
  };
  if (r.S() != rules_key || !r.ok()) return fail();
  std::map<uint32_t, int> archive_of;
  uint32_t first = 0;
  if (!lr::ReadTrackedFiles(r, log_path, marks, archive_of, first)) return fail();
  // A place lies within what its file's mark has read.
  auto within = [&](uint32_t file, uint64_t offset, uint64_t size) {
    const size_t at = marks.IndexOf(file);
    return at != SIZE_MAX && offset <= marks.files[at].end && size <= marks.files[at].end - offset;
  };
  lines = r.U();
  last = r.T();
  const size_t n_times = r.Count();
  for (size_t i = 0; i < n_times && r.ok(); ++i) {
    r.GiveBackRead();
    const uint64_t id = r.U();
    FileTimes ft;
    ft.any = r.B();
    ft.first_offset = r.U();
    ft.last = r.T();
    if (id > UINT32_MAX || !within(static_cast<uint32_t>(id), ft.first_offset, 0)) return fail();
    times[static_cast<uint32_t>(id)] = ft;
  }
  const size_t n_inherited = r.Count();
  for (size_t i = 0; i < n_inherited && r.ok(); ++i) {
    r.GiveBackRead();
    const uint64_t file = r.U(), offset = r.U();
    InheritedTime it;
    it.at = r.T();
    it.session = r.S();
    if (file > UINT32_MAX || !within(static_cast<uint32_t>(file), offset, 0)) return fail();
    inherited[{static_cast<uint32_t>(file), offset}] = std::move(it);
  }
  const size_t rules = prepared->rules.size();
  const size_t n_sessions = r.Count();
  for (size_t i = 0; i < n_sessions && r.ok(); ++i) {
    r.GiveBackRead();
    std::string id = r.S();
    auto [it, added] = sessions.try_emplace(std::move(id));
    if (!added) return fail();
    KeptSession& session = it->second;
    session.used = r.U();
    session.found.failed = r.B();
    const size_t n_found = r.Count();
    for (size_t k = 0; k < n_found && r.ok(); ++k) {
      r.GiveBackRead();
      KeptFinding f;
      const uint64_t rule = r.U();
      f.key.at = r.T();
      f.key.seq = r.U();
      f.key.idx = static_cast<size_t>(r.U());
      f.json = r.S();
      if (rule >= rules) return fail();
      f.rule = static_cast<uint32_t>(rule);
      session.found.findings.push_back(std::move(f));
    }
    const size_t n_places = r.Count();
    std::vector<KeptPlace>& places = session.places.values();
    places.reserve(n_places);
    for (size_t k = 0; k < n_places && r.ok(); ++k) {
      r.GiveBackRead();
      const uint64_t file = r.U(), offset = r.U(), size = r.U();
      if (file > UINT32_MAX || size > UINT32_MAX || !within(static_cast<uint32_t>(file), offset, size)) return fail();
      // In walk order, as the walk keeps them.
      if (!places.empty() && WalkOrder(static_cast<uint32_t>(file), offset) <=
                                 WalkOrder(places.back().file, places.back().offset))
        return fail();
      places.push_back(KeptPlace{offset, static_cast<uint32_t>(size), static_cast<uint32_t>(file)});
    }
    if (places.empty()) return fail();
  }
  if (!r.Done()) return fail();
  tail_counted = false;
  tail_session.clear();
  tail_found = SessionFound();
  schedule.Saved(lr::MarksProgress(marks));
  return true;
}

bool SessionScan::Resumed() const { return s_->resumed; }

size_t SessionScan::EvaluatedEvents() const { return s_->evaluated; }

size_t SessionScan::KeptEvents() const {
  size_t n = 0;
  for (const auto& [id, s] : s_->sessions) n += s.places.size();
  return n;
}

namespace {

template <class KeyOf>
std::map<std::string, SessionFound> Found(tr::ScanOutput out, const std::unordered_map<std::string, uint32_t>& rule_of,
                                          const KeyOf& key_of);

// Evaluates `held` in scan order and gives the findings by session, after
// the fold of two channels' findings. `rule_of` gives a rule id's place
// among `rules`.
std::map<std::string, SessionFound> Evaluate(const std::vector<tr::CompiledRule>& rules,
                                             const std::unordered_map<std::string, uint32_t>& rule_of,
                                             const lr::TrackedFiles& marks, std::vector<HeldEvent>& held) {
  std::sort(held.begin(), held.end(),
            [](const HeldEvent& a, const HeldEvent& b) { return tr::EventKeyLess(a.key, b.key); });
  tr::Scanner scanner(rules);
  lr::PlaceReader reader(marks.opened);
  std::vector<tr::EventKey> added;  // by Add call
  for (const HeldEvent& h : held) {
    size_t at = marks.IndexOf(h.place.file);
    if (at == SIZE_MAX) continue;
    auto line = reader.Read(lr::LinePlace{static_cast<uint32_t>(at), h.place.size, h.place.offset});
    if (!line) continue;
    auto e = DecodeScanLine(*line);
    if (!e) continue;
    scanner.Add(*e);
    added.push_back(h.key);
  }
  return Found(scanner.Finish(), rule_of, [&](size_t i) { return added[i]; });
}

// The findings of `out` by session, after the fold of two channels' findings;
// `key_of` gives the key of the event of an Add or Take call by its number.
template <class KeyOf>
std::map<std::string, SessionFound> Found(tr::ScanOutput out, const std::unordered_map<std::string, uint32_t>& rule_of,
                                          const KeyOf& key_of) {
  FoldFindingChannels(out.findings, &out.at);
  std::map<std::string, SessionFound> by_session;
  for (const tr::ScanFailure& f : out.failures) by_session[f.session_id].failed = true;
  for (size_t i = 0; i < out.findings.size(); ++i) {
    tr::Finding& f = out.findings[i];
    KeptFinding k;
    auto r = rule_of.find(f.rule_id);
    k.rule = r == rule_of.end() ? 0 : r->second;
    k.key = key_of(out.at[i]);
    json::Writer w;
    tr::WriteFinding(w, f);
    k.json = w.Take();
    by_session[f.session_id].findings.push_back(std::move(k));
  }
  return by_session;
}

}  // namespace

Result<std::map<std::string, std::vector<std::string>>> SessionScan::Read(const std::string& rules_fingerprint) {
  State& s = *s_;
  s.resumed = false;
  if (!s.prepared || rules_fingerprint.empty() || rules_fingerprint != s.rules_fingerprint) {
    s.prepared.reset();
    s.marks.valid = false;
    auto prepared = detail::PrepareScan(s.user_mode, s.rules_dir);
    if (!prepared) return prepared.error();
    s.prepared = std::move(*prepared);
    s.rules_fingerprint = rules_fingerprint;
    s.rule_of.clear();
    s.unique_ids = true;
    for (size_t k = 0; k < s.prepared->rules.size(); ++k)
      if (!s.rule_of.emplace(s.prepared->rules[k].rule().id, static_cast<uint32_t>(k)).second) s.unique_ids = false;
    s.loaded_state = false;
    if (s.keep_state) {
      // What is kept goes with the rules it was found with; a state saved
      // with these rules, whose files still hold what it read, takes its
      // place, and the read below goes on from it.
      s.rules_key = RuleSetKey(*s.prepared, s.user_mode, s.rules_dir);
      s.schedule.WaitForWrite();
      s.schedule.saved = false;
      s.loaded_state = s.LoadSaved();
    }
  }
  // The last answer's unfinished line, and what its session found then.
  const bool had_tail = s.tail_counted;
  SessionFound last_tail_found = std::move(s.tail_found);
  s.tail_counted = false;
  s.tail_session.clear();
  s.tail_found = SessionFound();
  s.evaluated = 0;
  s.places_lost = false;
  std::set<std::string> touched;
  // Where this call's reading of each file started.
  std::map<uint32_t, uint64_t> read_from;
  for (const auto& f : s.marks.files) read_from[f.id] = f.end;
  bool restarted = false;
  lr::TrackedVisitor visit;
  visit.dropped = [&](uint32_t id) { s.Drop(id, touched); };
  const std::string* last_touched = nullptr;  // the session of the line before, in `touched`
  // What the walk keeps of an event of the file `id`: where its line is,
  // the times read, and its session's place.
  auto walked = [&](uint32_t id, uint64_t offset, uint32_t size, const Time* at, const std::string& session) {
    if (at) {
      s.last = *at;
      FileTimes& ft = s.times[id];
      if (!ft.any) ft.first_offset = offset;
      ft.any = true;
      ft.last = *at;
    }
    // Events without a session are evaluated together, as a whole scan's
    // correlation does; their findings belong to no session's list.
    KeptSession& kept = s.sessions[session];
    s.Places(kept).push_back(KeptPlace{offset, size, id});
    s.NoteLine(kept);
    // The key the event is evaluated with is read back from its place:
    // the time this line takes is s.last, which an event without a time of
    // its own keeps in `inherited`.
    if (!at) s.inherited[{id, offset}] = {s.last, session};
    if (!last_touched || *last_touched != session) last_touched = &*touched.insert(session).first;
  };
  // A whole read decodes and judges its lines on the walk's threads, in
  // batches of lines, and keeps on this thread, in the order read, what the
  // walk keeps and each event's key, session and verdicts; the events are
  // then taken in scan order by one scanner (rules correlate within a
  // session only, so each session finds what its own evaluation would).
  std::optional<tr::Scanner> whole_scanner;
  std::unique_ptr<linechunks::OrderedPipe> pipe;
  std::unique_ptr<LineBatch> batch_in;
  std::deque<JudgedEvent> judged;
  std::deque<tr::EventVerdicts> verdicts;
  std::vector<std::string> scan_sessions;
  std::unordered_map<std::string, uint32_t> scan_session_index;
  size_t unjudged = 0;  // events whose place does not decode for the evaluation
  constexpr size_t kBatchBytes = size_t{256} << 10;
  auto start_whole = [&] {
    whole_scanner.emplace(s.prepared->rules);
    if (!whole_scanner->CanJudge()) {
      whole_scanner.reset();
      return;
    }
    linechunks::RunOptions options;
    options.jobs = linechunks::ResolveJobs(lr::WalkJobs());
    const tr::Scanner& scanner = *whole_scanner;
    pipe = std::make_unique<linechunks::OrderedPipe>(
        options,
        [&scanner](linechunks::Task& t) {
          auto& b = static_cast<LineBatch&>(t);
          b.out.resize(b.lines.size());
          for (size_t i = 0; i < b.lines.size(); ++i) {
            const LineBatch::In& in = b.lines[i];
            JudgeLine(scanner, std::string_view(b.text).substr(in.at, in.size), b.out[i]);
          }
          b.text = std::string();
        },
        [&](linechunks::Task& t) {
          auto& b = static_cast<LineBatch&>(t);
          for (size_t i = 0; i < b.lines.size(); ++i) {
            const LineBatch::In& in = b.lines[i];
            LineBatch::Out& d = b.out[i];
            if (!d.event) continue;
            walked(in.file, in.offset, in.size, d.timed ? &d.at : nullptr, d.session);
            if (!d.scanned) {
              ++unjudged;
              continue;
            }
            JudgedEvent j;
            j.key.at = !d.timed ? s.last : d.key_timed ? d.key_at : Time{};
            j.key.seq = d.sequence;
            j.key.idx = WalkOrder(in.file, in.offset);
            j.place = KeptPlace{in.offset, in.size, in.file};
            auto [it, added] =
                scan_session_index.try_emplace(std::move(d.scan_session), static_cast<uint32_t>(scan_sessions.size()));
            if (added) scan_sessions.push_back(it->first);
            j.session = it->second;
            if (!d.verdicts.empty()) {
              verdicts.push_back(std::move(d.verdicts));
              j.verdicts = static_cast<uint32_t>(verdicts.size());
            }
            judged.push_back(j);
          }
        });
  };
  auto push_batch = [&] {
    if (!batch_in || batch_in->lines.empty()) return;
    batch_in->bytes = batch_in->text.size() + batch_in->lines.size() * sizeof(LineBatch::Out);
    pipe->Push(std::move(batch_in));
    batch_in.reset();
  };
  visit.restart = [&] {
    s.Clear();
    touched.clear();
    last_touched = nullptr;
    read_from.clear();
    restarted = true;
    start_whole();
  };
  visit.line = [&](uint32_t id, const lr::EventSource&, const lr::Line& line) -> Status {
    if (pipe) {
      if (!batch_in) batch_in = std::make_unique<LineBatch>();
      batch_in->lines.push_back({id, static_cast<uint32_t>(line.text.size()), line.offset, batch_in->text.size()});
      batch_in->text.append(line.text);
      if (batch_in->text.size() >= kBatchBytes) push_batch();
      return {};
    }
    std::string_view text = lr::TrimLine(line.text);
    if (text.empty()) return {};
    auto e = morvellanobserve::UnmarshalEvent(text);
    if (!e) return {};
    std::optional<Time> at;
    if (!e->timestamp.empty())
      if (auto t = morvellanobserve::DefaultParseTimestamp(e->timestamp)) at = *t;
    walked(id, line.offset, static_cast<uint32_t>(line.text.size()), at ? &*at : nullptr,
           e->session ? e->session->id : std::string());
    return {};
  };
  auto read = lr::ReadTracked(s.log_path, s.marks, visit);
  if (pipe) {
    if (read) {
      push_batch();
      pipe->Drain();
    }
    pipe.reset();
  }
  if (!read) {
    s.Clear();
    return read.error();
  }
  s.resumed = read->resumed && !restarted;
  const auto& rules = s.prepared->rules;
  // The touched sessions are evaluated in groups of whole sessions of
  // about session_scan_batch_events events, in the order of their ids, each
  // group's events read back from their places: a first read holds one
  // group's events at a time, not the log's. Rules correlate within a
  // session only, so each session finds what one evaluation of all would.
  const size_t batch_events = std::max<size_t>(detail::session_scan_batch_events, 1);
  std::vector<std::pair<const std::string*, KeptSession*>> batch;
  size_t batch_size = 0;
  auto evaluate_batch = [&] {
    std::vector<KeptSession*> group;
    for (const auto& [id, session] : batch) group.push_back(session);
    std::vector<HeldEvent> held;
    held.reserve(batch_size);
    s.evaluated += s.Hold(group, read_from, held);
    if (s.places_lost) return false;
    auto found = Evaluate(rules, s.rule_of, s.marks, held);
    for (const auto& [id, session] : batch) {
      auto f = found.find(*id);
      session->found = f == found.end() ? SessionFound() : std::move(f->second);
    }
    batch.clear();
    batch_size = 0;
    return true;
  };
  if (whole_scanner && !s.places_lost) {
    // The whole read's events, taken in scan order; a line that does not
    // decode now is not evaluated, as when its place cannot be read back.
    std::sort(judged.begin(), judged.end(),
              [](const JudgedEvent& a, const JudgedEvent& b) { return tr::EventKeyLess(a.key, b.key); });
    tr::Scanner& scanner = *whole_scanner;
    lr::PlaceReader reader(s.marks.opened);
    for (JudgedEvent& j : judged) {
      tr::EventVerdicts none;
      scanner.Take(scan_sessions[j.session], j.verdicts ? std::move(verdicts[j.verdicts - 1]) : std::move(none),
                   [&]() -> std::shared_ptr<const Event> {
                     size_t at = s.marks.IndexOf(j.place.file);
                     if (at == SIZE_MAX) return nullptr;
                     auto line = reader.Read(lr::LinePlace{static_cast<uint32_t>(at), j.place.size, j.place.offset});
                     if (!line) return nullptr;
                     auto e = DecodeScanLine(*line);
                     if (!e) return nullptr;
                     return std::make_shared<const Event>(std::move(*e));
                   });
    }
    s.evaluated = judged.size() + unjudged;
    verdicts.clear();
    // The Take calls were in the order of `judged`.
    auto found = Found(scanner.Finish(), s.rule_of, [&](size_t i) { return judged[i].key; });
    judged.clear();
    for (auto& [id, session] : s.sessions) {
      auto f = found.find(id);
      session.found = f == found.end() ? SessionFound() : std::move(f->second);
    }
  }
  for (const std::string& id : touched) {
    if (whole_scanner) break;  // evaluated above
    auto it = s.sessions.find(id);
    if (it == s.sessions.end()) continue;
    const size_t n = it->second.places.size();
    if (!batch.empty() && batch_size + n > batch_events && !evaluate_batch()) break;
    batch.emplace_back(&it->first, &it->second);
    batch_size += n;
  }
  if (!s.places_lost && !batch.empty()) evaluate_batch();
  if (s.places_lost) {
    s.evaluated = 0;
    return s.LostPlaces();
  }
  auto severities = [&](const SessionFound& f) {
    std::vector<std::string> list;
    for (const KeptFinding& k : f.findings) list.push_back(rules[k.rule].rule().severity);
    return list;
  };
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [id, session] : s.sessions)
    if (!id.empty() && !session.found.findings.empty()) out[id] = severities(session.found);
  // The live log's unfinished last line counts for this answer only: its
  // session is evaluated with it.
  if (read->has_tail && !read->tail_too_long) {
    auto e = morvellanobserve::UnmarshalEvent(lr::TrimLine(read->tail));
    if (e) {
      s.tail_counted = true;
      const std::string id = e->session ? e->session->id : std::string();
      Time at = s.last;
      if (!e->timestamp.empty())
        if (auto t = morvellanobserve::DefaultParseTimestamp(e->timestamp)) at = *t;
      const uint32_t live = s.marks.files.back().id;
      // Nothing read since the last answer, whose unfinished line this is:
      // its session's events and times are the same, and so is what it found.
      const bool same = had_tail && s.resumed && touched.empty() && s.tail_file == live &&
                        s.tail_offset == read->tail_offset && s.tail_text == read->tail &&
                        s.tail_last.unix_seconds == s.last.unix_seconds && s.tail_last.nanos == s.last.nanos;
      if (same) {
        s.tail_found = std::move(last_tail_found);
      } else {
        KeptPlace place{read->tail_offset, static_cast<uint32_t>(read->tail.size()), live};
        std::vector<HeldEvent> with;
        if (auto it = s.sessions.find(id); it != s.sessions.end()) {
          std::map<uint32_t, uint64_t> every;
          for (const auto& f : s.marks.files) every[f.id] = UINT64_MAX;
          s.evaluated += s.Hold({&it->second}, every, with);
          if (s.places_lost) return s.LostPlaces();
        }
        with.push_back({tr::EventKey{at, e->sequence, WalkOrder(live, read->tail_offset)}, place});
        ++s.evaluated;
        auto tail_found = Evaluate(rules, s.rule_of, s.marks, with);
        auto f = tail_found.find(id);
        if (f != tail_found.end()) s.tail_found = std::move(f->second);
        s.tail_file = live;
        s.tail_offset = read->tail_offset;
        s.tail_text = read->tail;
        s.tail_last = s.last;
      }
      s.tail_session = id;
      if (!id.empty()) {
        if (s.tail_found.findings.empty())
          out.erase(id);
        else
          out[id] = severities(s.tail_found);
      }
    }
  }
  s.SetAsideQuiet(touched);
  s.SaveIfDue(false);
  return out;
}

std::optional<SessionScan::Answer> SessionScan::Findings() const {
  const State& s = *s_;
  if (!s.prepared || !s.marks.valid || !s.unique_ids) return std::nullopt;
  const auto& rules = s.prepared->rules;
  Answer a;
  a.scanned = static_cast<int64_t>(KeptEvents()) + (s.tail_counted ? 1 : 0);
  a.skipped = &s.prepared->skipped;
  a.invalid = &s.prepared->invalid;
  std::vector<const KeptFinding*> all;
  auto take = [&](const SessionFound& f) {
    if (f.failed) return false;
    for (const KeptFinding& k : f.findings) all.push_back(&k);
    return true;
  };
  for (const auto& [id, session] : s.sessions) {
    if (s.tail_counted && id == s.tail_session) continue;
    if (!take(session.found)) return std::nullopt;
  }
  if (s.tail_counted && !take(s.tail_found)) return std::nullopt;
  // A whole scan gives each rule's findings in scan order (a correlation's
  // in the order of their sessions' first events), then sorts them stably
  // by severity and rule id.
  std::sort(all.begin(), all.end(), [&](const KeptFinding* x, const KeptFinding* y) {
    const tr::Rule& rx = rules[x->rule].rule();
    const tr::Rule& ry = rules[y->rule].rule();
    const int sx = tr::SeverityRank(rx.severity), sy = tr::SeverityRank(ry.severity);
    if (sx != sy) return sx > sy;
    if (rx.id != ry.id) return rx.id < ry.id;
    return tr::EventKeyLess(x->key, y->key);
  });
  for (const KeptFinding* k : all) a.findings.push_back({rules[k->rule].rule().severity, k->json});
  return a;
}

}  // namespace wispen::endpoint::detect
