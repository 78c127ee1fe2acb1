// The Devin CLI message-row mapper. Only the rows' texts are fuzzed, not
// the database file. The input is one message row a line: its chat message
// JSON alone (node id the line number, parent the line before), or
// "NODE<TAB>PARENT<TAB>CHAT<TAB>METADATA" (PARENT "-" for none). Rows are
// mapped in order through one cursor, as a pass does, with the prior
// message ids a compaction row names looked up among all rows. After any
// rows: every event comes from the session start or its row, it is one
// JSON line that decodes again, a row mapped again after its journal was
// rolled back gives the same events, and a second pass from a fresh cursor
// gives the same ids.
// Seeds: fuzz/corpus/devin_rows (rows of the store tests).
#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "fuzz/event_checks.h"
#include "runtimes/devin/store/mapping.h"
#include "runtimes/devin/store/store.h"

namespace {

namespace dv = wispen::devinsession;

// A row's text field as a number; `fallback` when it is none.
int64_t DevinRowNumber(std::string_view text, int64_t fallback) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : fallback;
}

std::vector<std::string> DevinPass(const dv::Session& session, const std::vector<dv::MessageRow>& rows,
                                   bool check_rollback) {
  namespace fe = wispen::fuzz::events;
  dv::Cursor cursor;
  dv::Mapper mapper(session, cursor);
  std::vector<std::string> ids;
  dv::MappedEvent start = mapper.mapSessionStarted(1767225600000);
  WISPEN_FUZZ_REQUIRE(start.SourceRowID == 0);
  fe::CheckMapped(start.Event);
  ids.push_back(start.Event.event.id);
  for (const dv::MessageRow& row : rows) {
    // The prior message ids a compaction row names, as the store's lookup
    // gives them: the message_id member of each named node's chat message.
    std::map<int64_t, std::string> prior;
    for (int64_t node : dv::priorNodeIDs(row)) {
      for (const dv::MessageRow& other : rows) {
        if (other.NodeID != node) continue;
        auto chat = wispen::json::Parse(other.ChatMessage);
        const wispen::json::Value* mid =
            chat && chat->is_object() ? chat->Find("message_id") : nullptr;
        prior[node] = mid != nullptr && mid->is_string() ? std::string(mid->text()) : "";
      }
    }
    mapper.beginRow();
    std::vector<dv::MappedEvent> events = mapper.mapRow(row, prior);
    if (check_rollback) {
      mapper.rollbackRow();
      mapper.beginRow();
      std::vector<dv::MappedEvent> again = mapper.mapRow(row, prior);
      WISPEN_FUZZ_REQUIRE(again.size() == events.size());
      for (size_t i = 0; i < events.size(); ++i)
        WISPEN_FUZZ_REQUIRE(again[i].Event.event.id == events[i].Event.event.id);
    }
    mapper.endRow();
    for (const dv::MappedEvent& m : events) {
      WISPEN_FUZZ_REQUIRE(m.SourceRowID == row.RowID);
      fe::CheckMapped(m.Event);
      ids.push_back(m.Event.event.id);
    }
  }
  return ids;
}

}  // namespace

WISPEN_FUZZ_TARGET(devin_rows) {
  namespace fe = wispen::fuzz::events;
  if (size > 65536) return 0;
  dv::Session session;
  session.ID = "fuzz-session";
  session.WorkingDirectory = "/nonexistent/fuzz";
  session.Model = "swe-1";
  session.CreatedAtMS = 1767225600000;
  std::vector<dv::MessageRow> rows;
  fe::EachLine(wispen::fuzz::Text(data, size), [&](int64_t n, std::string_view text) {
    dv::MessageRow row;
    row.RowID = n;
    row.SessionID = session.ID;
    row.NodeID = n;
    if (n > 1) row.ParentNodeID = n - 1;
    row.CreatedAtMS = 1767225600000 + n;
    std::vector<std::string_view> fields;
    for (size_t at = 0;;) {
      size_t tab = text.find('\t', at);
      fields.push_back(text.substr(at, tab == std::string_view::npos ? tab : tab - at));
      if (tab == std::string_view::npos) break;
      at = tab + 1;
    }
    if (fields.size() >= 3) {
      row.NodeID = DevinRowNumber(fields[0], n);
      if (fields[1] == "-") {
        row.ParentNodeID.reset();
      } else {
        row.ParentNodeID = DevinRowNumber(fields[1], n - 1);
      }
      row.ChatMessage = std::string(fields[2]);
      if (fields.size() >= 4) row.NodeMetadata = std::string(fields[3]);
    } else {
      row.ChatMessage = std::string(text);
    }
    rows.push_back(std::move(row));
  });
  std::vector<std::string> first = DevinPass(session, rows, true);
  std::vector<std::string> second = DevinPass(session, rows, false);
  WISPEN_FUZZ_REQUIRE(first == second);
  return 0;
}
