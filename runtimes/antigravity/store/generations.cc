#include "runtimes/antigravity/store/generations.h"

#include <charconv>

#include "runtimes/antigravity/store/antigravitysession_detail.h"
#include "internal/sessionfs/sessionfs.h"
#include "internal/sessionsqlite/sessionsqlite.h"
#include "lib/protowire/protowire.h"
#include "lib/sqlite/sqlite.h"
#include "lib/sys/sys.h"

namespace wispen::antigravitysession {
namespace {

using detail::kPragma;

// The bytes of the first length-delimited field `number`. Strict: only when
// the whole message is well-formed; otherwise the first one met counts even
// when a later part of the message is malformed.
std::optional<std::string_view> BytesField(std::string_view data, int32_t number, bool strict) {
  std::optional<std::string_view> found;
  auto s = protowire::Walk(data, [&](const protowire::Field& f) {
    if (!found && f.number == number && f.wire_type == protowire::kBytes) found = f.bytes;
  });
  if (!s && strict) return std::nullopt;
  return found;
}

std::string TrimText(std::string_view bytes) { return std::string(sys::TrimSpace(bytes)); }

// An optional sign and digits only, as a signed 64-bit number.
std::optional<int64_t> ParseIndex(std::string_view text) {
  if (text.empty()) return std::nullopt;
  size_t at = 0;
  bool neg = false;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    at = 1;
  }
  if (at == text.size()) return std::nullopt;
  for (size_t i = at; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  std::string digits = (neg ? "-" : "") + std::string(text.substr(at));
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}


}  // namespace

std::optional<DecodedGeneration> decodeGeneration(std::string_view blob) {
  auto record = BytesField(blob, 1, true);
  if (!record) return std::nullopt;
  std::string model, display;
  int64_t last = -1;
  auto s = protowire::Walk(*record, [&](const protowire::Field& f) {
    if (f.wire_type != protowire::kBytes) return;
    if (f.number == 19) {
      model = TrimText(f.bytes);
    } else if (f.number == 21) {
      display = TrimText(f.bytes);
    } else if (f.number == 20) {
      auto key = BytesField(f.bytes, 1, false);
      if (!key || *key != "last_step_index") return;
      auto value = BytesField(f.bytes, 2, false);
      if (!value) return;
      auto n = ParseIndex(*value);
      if (n && *n >= 0) last = *n;
    }
  });
  if (!s || last < 0 || (model.empty() && display.empty())) return std::nullopt;
  if (last == INT64_MAX) return std::nullopt;
  return DecodedGeneration{last + 1, Generation{std::move(model), std::move(display)}};
}

Result<std::optional<Generations>> readGenerations(const std::string& path) {
  std::optional<Generations> none;
  if (path.empty()) return none;
  struct Drop {
    const std::string& path;
    ~Drop() { sessionfs::DropSnapshot(path); }
  } drop{path};
  if (auto s = sessionsqlite::CheckRegularStore(path); !s) {
    if (errors::Is(s.error(), sys::ErrNotExist) && !sessionfs::SnapshotUnstable(path)) return none;
    return errors::Wrap(s.error(), "open Antigravity conversation database");
  }
  auto db = sessionsqlite::OpenSQLite(path, {std::string(kPragma)});
  if (!db) {
    if (errors::Is(db.error(), sys::ErrNotExist) && !sessionfs::SnapshotUnstable(path)) return none;
    return errors::Wrap(db.error(), "open Antigravity conversation database");
  }
  auto cols = sessionsqlite::TableColumns(*db, "gen_metadata");
  if (!cols) {
    (void)db->Close();
    return errors::Wrap(cols.error(), "read Antigravity generations");
  }
  if (cols->count("data") == 0) {
    (void)db->Close();
    return none;
  }
  Generations out;
  auto s = db->Query("SELECT data FROM gen_metadata WHERE length(data) <= ?",
                     {kMaxGenerationBytes}, [&](const sqlite::Statement& st) -> Status {
                       if (st.IsNull(0)) return {};
                       if (auto g = decodeGeneration(st.Blob(0))) out[g->key] = std::move(g->gen);
                       return {};
                     });
  (void)db->Close();
  if (!s) return errors::Wrap(s.error(), "read Antigravity generations");
  return std::optional(std::move(out));
}

bool generationsRetryable(const std::string& path, const Error& err) {
  return sessionfs::SnapshotUnstable(path) || errors::Is(err, sqlite::ErrBusy);
}

Result<ConversationData> readSession(const SessionRef& ref, int64_t& malformed) {
  Transcript partial;
  auto t = readTranscript(ref.TranscriptPath, ref.Full, &partial);
  if (!t) {
    malformed = partial.malformed;
    return t.error();
  }
  malformed = t->malformed;
  ConversationData data;
  data.Ref = ref;
  data.Steps = std::move(t->steps);
  data.Lines = t->lines;
  auto gens = readGenerations(ref.GenerationsPath);
  if (!gens) {
    if (generationsRetryable(ref.GenerationsPath, gens.error())) return gens.error();
  } else {
    data.Generations = std::move(*gens);
  }
  return data;
}

int64_t awaitingGeneration(std::chrono::system_clock::time_point now,
                           const ConversationData& data) {
  if (!data.Generations) return 0;
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (now_ms - data.Ref.ModTimeUnixMS > kGenerationWaitMS) return 0;
  const int64_t high = data.Generations->empty() ? -1 : data.Generations->rbegin()->first;
  for (const Step& s : data.Steps) {
    if (s.Type != "PLANNER_RESPONSE" || !s.StepIndex) continue;
    if (*s.StepIndex > high && data.Generations->count(*s.StepIndex) == 0) return s.Line;
  }
  return 0;
}

}  // namespace wispen::antigravitysession
