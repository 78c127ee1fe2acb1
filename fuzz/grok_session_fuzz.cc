// The Grok Build session mapper (its chat history, lifecycle and update
// streams). The input is a session folder written as text: a line
// "=== NAME" starts the file NAME (chat_history.jsonl, events.jsonl,
// updates.jsonl, prompt_context.json or summary.json) and the lines after
// it are its bytes. The folder is read both ways the store reads one, whole
// and lean, and mapped settled and young. After any session: the lean read
// maps to the same events as the whole one, mapping again gives the same
// ids, every event comes from the session start or a line of its stream
// (from a given minimum line on, only the whole mapping's events past it),
// and it is one JSON line that decodes again.
// Seeds: fuzz/corpus/grok_session (sessions of the store tests).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz/event_checks.h"
#include "runtimes/grok/store/legacy_map.h"
#include "runtimes/grok/store/legacy_store.h"

namespace {

namespace fs = std::filesystem;
namespace gk = wispen::groksession;

// The session folder of the whole run (a workspace folder's session S1),
// removed when the run ends.
const fs::path& GrokSessionDir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "wispen-fuzz-grok-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    static const fs::path base = tmpl;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(base, ec);
    });
    fs::path d = base / "sessions" / "%2Fw%2Fproj" / "S1";
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

std::vector<std::string> GrokIDs(const gk::MapResult& r) {
  std::vector<std::string> ids;
  for (const auto& m : r.out) ids.push_back(m.Event.event.id);
  return ids;
}

}  // namespace

WISPEN_FUZZ_TARGET(grok_session) {
  namespace fe = wispen::fuzz::events;
  if (size > 65536) return 0;
  static const char* const kNames[] = {"chat_history.jsonl", "events.jsonl", "updates.jsonl",
                                       "prompt_context.json", "summary.json"};
  std::map<std::string, std::string> files;
  std::string* current = nullptr;
  fe::EachLine(wispen::fuzz::Text(data, size), [&](int64_t, std::string_view line) {
    if (line.starts_with("=== ")) {
      current = nullptr;
      for (const char* name : kNames) {
        if (line.substr(4) == name) current = &files[name];
      }
      return;
    }
    if (current != nullptr) {
      current->append(line);
      current->push_back('\n');
    }
  });
  const fs::path& dir = GrokSessionDir();
  for (const char* name : kNames) {
    std::error_code ec;
    fs::remove(dir / name, ec);
    auto it = files.find(name);
    if (it == files.end()) continue;
    std::ofstream(dir / name, std::ios::binary) << it->second;
  }
  auto ref = gk::sessionRefAt(dir.string());
  if (!ref) return 0;
  gk::ReadResult whole = gk::readSession(*ref, false);
  gk::ReadResult lean = gk::readSession(*ref, true);
  WISPEN_FUZZ_REQUIRE(whole.malformed == lean.malformed);
  WISPEN_FUZZ_REQUIRE(whole.error.has_value() == lean.error.has_value());
  if (whole.error) return 0;
  const gk::SessionData& d = whole.data;
  for (bool settled : {true, false}) {
    gk::MapOptions o;
    o.Settled = settled;
    o.Now = gk::TimePoint(std::chrono::milliseconds(d.Ref.ModTimeUnixMS)) + std::chrono::minutes(1);
    gk::MapResult r = gk::mapSession(d, o);
    for (const auto& m : r.out) {
      WISPEN_FUZZ_REQUIRE(m.SourceLine >= 0);
      fe::CheckMapped(m.Event);
    }
    const std::vector<std::string> ids = GrokIDs(r);
    WISPEN_FUZZ_REQUIRE(GrokIDs(gk::mapSession(d, o)) == ids);
    WISPEN_FUZZ_REQUIRE(GrokIDs(gk::mapSession(lean.data, o)) == ids);
    // From the middle of each stream: nothing at or below the minimum line.
    gk::MapOptions later = o;
    later.MinChatLine = d.ChatLines / 2;
    later.MinLifecycleLine = d.LifecycleLines / 2;
    later.MinUpdatesLine = d.UpdatesLines / 2;
    later.SkipStarted = true;
    later.Conversation = r.conversation;
    const std::set<std::string> known(ids.begin(), ids.end());
    for (const auto& m : gk::mapSession(d, later).out) {
      const int64_t min = m.SourceKind == "chat"        ? later.MinChatLine
                          : m.SourceKind == "lifecycle" ? later.MinLifecycleLine
                                                        : later.MinUpdatesLine;
      WISPEN_FUZZ_REQUIRE(m.SourceKind != "session" && m.SourceLine > min);
      WISPEN_FUZZ_REQUIRE(known.count(m.Event.event.id) == 1);
    }
  }
  return 0;
}
