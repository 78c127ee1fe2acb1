// The terminal trace browser: a full-screen, keyboard-driven program over
// the traces of one runtime log, with a searchable list and the detail of
// one trace (a window of its events, a scrollable pane of the selected
// event, an event-type filter). The model is a value; Update and View are
// plain functions of it, so the browser is tested without a terminal. Reads
// go through the Store interface only. This header carries the trace
// records and the terminal layer's message types, nothing heavier.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/tui/tui.h"
#include "pkg/morvellanobserve/trace/trace_builder.h"

namespace wispen::endpoint::traceview {

namespace mo = morvellanobserve;

// One finding of the rules over a shown trace's session: its rule,
// severity and reason, the log event ids it cites (an event's
// source_event_id) and the tool call ids of the cited events that carry
// one. A trace shows one record of a call two channels recorded, whichever
// channel's it kept, so a cited event is found by its call id when the
// record it names was folded into another.
struct TraceFinding {
  std::string rule_id, title, severity, reason;
  std::vector<std::string> event_ids;
  std::vector<std::string> tool_call_ids{};
  // The command lines of the cited command records: a record of one
  // channel that carries no call id (a hook's) cites the row its command
  // became when the trace shows another channel's copy of it.
  std::vector<std::string> commands{};
};

// A shown trace, whether the trace was found, and the findings of its
// session.
struct ShowOutcome {
  mo::TraceShowResultV1 result;
  bool found = false;
  std::vector<TraceFinding> findings{};
};

// Where the browser's traces come from. Both calls may run on worker
// threads, so an implementation must not share mutable state between them.
class Store {
 public:
  virtual ~Store() = default;
  // Every trace summary matching the free-text query (empty: all).
  virtual Result<mo::TraceListResultV1> List(const std::string& query) const = 0;
  // One trace with every event of the given types (empty: all types).
  virtual Result<ShowOutcome> Show(const std::string& id,
                                   const std::vector<std::string>& eventTypes) const = 0;
};

enum class viewMode { kList = 0, kDetail = 1 };

// The browser's whole state. Copied freely: commands hold their own copies.
struct Model {
  std::shared_ptr<const Store> store;
  int width = 0;  // 0 until the first size message
  // Styles on; off when NO_COLOR is set, TERM is "dumb" or the output is no
  // terminal (ColorWanted).
  bool color = true;
  int height = 0;
  viewMode mode = viewMode::kList;
  bool loading = false;
  std::optional<Error> err;
  uint64_t listRequest = 0;
  uint64_t detailRequest = 0;
  std::string query;
  std::string searchInput;
  bool searching = false;
  std::vector<mo::TraceSummaryV1> traces;
  int64_t totalMatched = 0;
  int selected = 0;
  int listOffset = 0;
  mo::TraceShowResultV1 detail;  // the last detail that loaded
  std::vector<TraceFinding> findings;  // of the last detail's session
  std::vector<std::string> eventTypes;
  std::string filterLabel;
  int eventIndex = 0;
  int detailScroll = 0;
};

// The result of a list load issued under `request`.
struct listLoaded {
  uint64_t request = 0;
  mo::TraceListResultV1 result{};
  std::optional<Error> err{};
};

// The result of a detail load issued under `request`.
struct detailLoaded {
  uint64_t request = 0;
  mo::TraceShowResultV1 result{};
  bool ok = false;
  std::optional<Error> err{};
  std::vector<TraceFinding> findings{};
};

// A new model over `store`: loading, filter "all", list request 1.
Model NewModel(std::shared_ptr<const Store> store);

// Whether the browser may style its output on `out_fd`: a terminal, with
// NO_COLOR unset (or empty) and TERM not "dumb".
bool ColorWanted(int out_fd);
// The first list load (the model's query under its list request).
tui::Cmd Init(const Model& m);
// The next model and the command to run (none, a load, or quit) for one
// message: a tui::Key, a tui::WindowSize, or a listLoaded / detailLoaded
// carried in the message's std::any. Other messages change nothing.
std::pair<Model, tui::Cmd> Update(Model m, const tui::Msg& msg);
// The whole screen.
std::string View(const Model& m);

// Traces on one list page: (height - 7) / 3, at least 1.
int visibleTraceCount(const Model& m);
// Detail lines on one page of the details pane: height - 16, less the
// lines of the findings list at the top, at least 3.
int detailPageHeight(const Model& m);

// Runs the browser over the runtime log at `logPath` in the terminal's
// alternate screen, keys from `in_fd`, frames to `out_fd`; the findings come
// from the rule store of `user_mode`. Returns the terminal program's error
// (none after a normal quit).
Status Run(const std::string& logPath, int in_fd, int out_fd, bool user_mode);

}  // namespace wispen::endpoint::traceview
