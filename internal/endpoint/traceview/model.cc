// The browser's state machine: key tables of the list, the search line and
// the detail view, the loads with their request counters (a result that a
// newer load has overtaken is dropped), and the page bookkeeping.
#include <algorithm>
#include <any>
#include <string_view>

#include "internal/endpoint/traceview/traceview.h"
#include "internal/endpoint/traceview/traceview_detail.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::traceview {

namespace {

struct filterRow {
  std::string_view key;
  std::string_view label;
  std::vector<std::string> types;
};

const std::vector<filterRow>& Filters() {
  static const std::vector<filterRow> rows = {
      {"1", "all", {}},
      {"2", "messages", {"user_message", "agent_message", "agent_reasoning"}},
      {"3", "tools", {"tool_call", "tool_result", "command", "file", "mcp"}},
      {"4", "errors", {"error"}},
  };
  return rows;
}

// Runs the list load for `query` under `request` on a worker.
tui::Cmd loadList(const Model& m, std::string query, uint64_t request) {
  std::shared_ptr<const Store> store = m.store;
  return tui::Cmd{.run = [store, query = std::move(query), request]() -> tui::Msg {
    listLoaded msg{.request = request};
    if (!store) {
      msg.err = Error("no trace store");
      return std::any(std::move(msg));
    }
    auto got = store->List(query);
    if (got) {
      msg.result = std::move(*got);
    } else {
      msg.err = got.error();
    }
    return std::any(std::move(msg));
  }};
}

// Starts loading the selected trace with the current filter.
tui::Cmd loadDetail(Model& m) {
  m.loading = true;
  m.err.reset();
  ++m.detailRequest;
  if (m.traces.empty()) return {};
  std::shared_ptr<const Store> store = m.store;
  std::string id = m.traces[static_cast<size_t>(m.selected)].id;
  return tui::Cmd{.run = [store, id = std::move(id), types = m.eventTypes,
                          request = m.detailRequest]() -> tui::Msg {
    detailLoaded msg{.request = request};
    if (!store) {
      msg.err = Error("no trace store");
      return std::any(std::move(msg));
    }
    auto got = store->Show(id, types);
    if (got) {
      msg.result = std::move(got->result);
      msg.ok = got->found;
      msg.findings = std::move(got->findings);
    } else {
      msg.err = got.error();
    }
    return std::any(std::move(msg));
  }};
}

tui::Cmd reloadList(Model& m) {
  m.loading = true;
  m.err.reset();
  ++m.listRequest;
  return loadList(m, m.query, m.listRequest);
}

// Removes the last UTF-8 character.
void DropLastChar(std::string& s) {
  if (s.empty()) return;
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  s.erase(i);
}

tui::Cmd searchKey(Model& m, const tui::Key& key, const std::string& name) {
  if (name == "esc") {
    m.searching = false;
    m.searchInput = m.query;
    return {};
  }
  if (name == "enter") {
    m.searching = false;
    m.query = std::string(sys::TrimSpace(m.searchInput));
    return reloadList(m);
  }
  if (name == "backspace") {
    DropLastChar(m.searchInput);
    return {};
  }
  if (key.type == tui::KeyType::kRunes || key.type == tui::KeyType::kSpace)
    m.searchInput += key.runes;
  return {};
}

tui::Cmd listKey(Model& m, const std::string& name) {
  const int n = static_cast<int>(m.traces.size());
  if (name == "j" || name == "down") {
    if (m.selected + 1 < n) {
      ++m.selected;
      detail::ensureVisible(m);
    }
  } else if (name == "k" || name == "up") {
    if (m.selected > 0) {
      --m.selected;
      detail::ensureVisible(m);
    }
  } else if (name == "pgdown") {
    m.selected += visibleTraceCount(m);
    if (m.selected >= n) m.selected = std::max(0, n - 1);
    detail::ensureVisible(m);
  } else if (name == "pgup") {
    m.selected = std::max(0, m.selected - visibleTraceCount(m));
    detail::ensureVisible(m);
  } else if (name == "enter") {
    if (n == 0) return {};
    m.mode = viewMode::kDetail;
    return loadDetail(m);
  } else if (name == "/") {
    m.searching = true;
    m.searchInput = m.query;
  } else if (name == "c") {
    if (m.query.empty()) return {};
    m.query.clear();
    m.searchInput.clear();
    return reloadList(m);
  } else if (name == "r") {
    return reloadList(m);
  }
  return {};
}

tui::Cmd detailKey(Model& m, const std::string& name) {
  if (name == "esc" || name == "backspace") {
    m.mode = viewMode::kList;
    m.loading = false;
    m.err.reset();
    ++m.detailRequest;
    return {};
  }
  if (m.loading) return {};
  for (const filterRow& f : Filters()) {
    if (name == f.key) {
      m.filterLabel = std::string(f.label);
      m.eventTypes = f.types;
      return loadDetail(m);
    }
  }
  const int events = static_cast<int>(m.detail.events.size());
  if (name == "r") return loadDetail(m);
  if (name == "j" || name == "down") {
    if (m.eventIndex + 1 < events) {
      ++m.eventIndex;
      m.detailScroll = 0;
    }
  } else if (name == "k" || name == "up") {
    if (m.eventIndex > 0) {
      --m.eventIndex;
      m.detailScroll = 0;
    }
  } else if (name == "pgdown" || name == "ctrl+d") {
    m.detailScroll += detailPageHeight(m);
    detail::clampDetailScroll(m);
  } else if (name == "pgup" || name == "ctrl+u") {
    m.detailScroll = std::max(0, m.detailScroll - detailPageHeight(m));
  }
  return {};
}

}  // namespace

int visibleTraceCount(const Model& m) { return std::max(1, (m.height - 7) / 3); }

int detailPageHeight(const Model& m) {
  return std::max(3, m.height - 16 - detail::findingLines(m) - detail::dateLines(m));
}

Model NewModel(std::shared_ptr<const Store> store) {
  Model m;
  m.store = std::move(store);
  m.loading = true;
  m.filterLabel = "all";
  m.listRequest = 1;
  return m;
}

tui::Cmd Init(const Model& m) { return loadList(m, m.query, m.listRequest); }

std::pair<Model, tui::Cmd> Update(Model m, const tui::Msg& msg) {
  if (const auto* size = std::get_if<tui::WindowSize>(&msg)) {
    m.width = size->width;
    m.height = size->height;
    detail::ensureVisible(m);
    return {std::move(m), {}};
  }
  if (const auto* key = std::get_if<tui::Key>(&msg)) {
    const std::string name = tui::KeyName(*key);
    if (name == "ctrl+c") return {std::move(m), tui::Quit()};
    if (m.searching) {
      tui::Cmd cmd = searchKey(m, *key, name);
      return {std::move(m), std::move(cmd)};
    }
    if (name == "q") return {std::move(m), tui::Quit()};
    if (m.loading && m.mode == viewMode::kList) return {std::move(m), {}};
    tui::Cmd cmd = m.mode == viewMode::kDetail ? detailKey(m, name) : listKey(m, name);
    return {std::move(m), std::move(cmd)};
  }
  const auto* other = std::get_if<std::any>(&msg);
  if (other == nullptr) return {std::move(m), {}};
  if (const auto* list = std::any_cast<listLoaded>(other)) {
    if (list->request != m.listRequest) return {std::move(m), {}};
    if (m.mode == viewMode::kList) {
      m.loading = false;
      m.err = list->err;
    }
    if (list->err) return {std::move(m), {}};
    m.traces = list->result.traces;
    m.totalMatched = list->result.total_matched;
    m.selected = 0;
    m.listOffset = 0;
    return {std::move(m), {}};
  }
  if (const auto* shown = std::any_cast<detailLoaded>(other)) {
    if (m.mode != viewMode::kDetail || shown->request != m.detailRequest) return {std::move(m), {}};
    m.loading = false;
    m.err = shown->err;
    if (!shown->err && !shown->ok) m.err = Error("trace is no longer available");
    if (m.err) return {std::move(m), {}};
    m.detail = shown->result;
    m.findings = shown->findings;
    m.eventIndex = 0;
    m.detailScroll = 0;
  }
  return {std::move(m), {}};
}

namespace detail {

int findingLines(const Model& m) {
  const int n = static_cast<int>(m.findings.size());
  if (n == 0) return 0;
  return 1 + std::min(n, kShownFindings) + (n > kShownFindings ? 1 : 0);
}

bool cites(const TraceFinding& finding, const mo::TraceEventV1& event) {
  auto holds = [](const std::vector<std::string>& ids, const std::string& id) {
    return !id.empty() && std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  return holds(finding.event_ids, event.source_event_id) || holds(finding.tool_call_ids, event.tool_call_id) ||
         (event.command && holds(finding.commands, event.command->command));
}

bool citedByFinding(const Model& m, const mo::TraceEventV1& event) {
  for (const TraceFinding& f : m.findings)
    if (cites(f, event)) return true;
  return false;
}

void ensureVisible(Model& m) {
  const int rows = visibleTraceCount(m);
  if (m.selected < m.listOffset) m.listOffset = m.selected;
  if (m.selected >= m.listOffset + rows) m.listOffset = m.selected - rows + 1;
  if (m.listOffset < 0) m.listOffset = 0;
}

void clampDetailScroll(Model& m) {
  if (m.detail.events.empty()) {
    m.detailScroll = 0;
    return;
  }
  const size_t index =
      std::min(static_cast<size_t>(std::max(0, m.eventIndex)), m.detail.events.size() - 1);
  const auto lines =
      static_cast<int>(eventDetails(std::max(20, m.width - 4), m.detail.events[index]).size());
  const int largest = std::max(0, lines - detailPageHeight(m));
  if (m.detailScroll > largest) m.detailScroll = largest;
}

}  // namespace detail

}  // namespace wispen::endpoint::traceview
