// Each command in its context: the directory it runs in, its pipeline
// neighbours, and the stretch of the line a rule should match against it.
#include <algorithm>

#include "pkg/morvellanobserve/shellcmd/shellcmd_detail.h"

namespace wispen::morvellanobserve::shellcmd::detail {
namespace {

bool ChangesDirectory(const Command& c) {
  const std::string& p = c.unwrapped.program;
  return p == "cd" || p == "pushd" || p == "popd";
}

bool InScope(const Command& c) { return c.scope_end != 0; }

std::string_view TextOf(const Command& c) {
  return c.source ? std::string_view(*c.source) : std::string_view();
}

}  // namespace

std::string ChangesInto(const Command& cmd) {
  if (cmd.unwrapped.how != Outcome::kFound || cmd.unwrapped.program == "popd") return {};
  const Word* target = nullptr;
  for (size_t i = cmd.unwrapped.at + 1; i < cmd.Argv.size(); ++i) {
    const Word& w = cmd.Argv[i];
    if (w.Known && w.Text == "--") {
      if (i + 1 < cmd.Argv.size()) target = &cmd.Argv[i + 1];
      break;
    }
    if (w.Known && w.Text.size() > 1 && w.Text[0] == '-') continue;
    target = &w;
    break;
  }
  if (target == nullptr || !target->Known) return {};
  const std::string& t = target->Text;
  if (t.empty() || t == "-" || t[0] == '+') return {};
  std::string dir;
  if (t[0] == '/') {
    dir = CleanPath(t);
  } else if (!cmd.Dir.empty()) {
    dir = JoinPath(cmd.Dir, t);
  } else {
    return {};
  }
  if (dir != "/") dir += '/';
  return dir;
}

bool InheritsDir(const Command& cmd) {
  if (cmd.unwrapped.how != Outcome::kFound) return false;
  const std::string& p = cmd.unwrapped.program;
  return p == "xargs" || p == "eval" || p == "sh" || p == "bash" || p == "dash" || p == "ksh" ||
         p == "zsh" || ScriptLanguage(p) != nullptr;
}

void Directories(std::vector<Command>& commands, std::span<const Region> isolated) {
  struct Change {
    int offset = 0;
    Region region;
    std::string dir;
  };
  std::vector<Change> changes;
  std::vector<Region> scopes;
  for (Command& c : commands) {
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      if (it->offset < c.Offset && it->region.start <= c.Offset && c.Offset < it->region.end) {
        c.Dir = it->dir;
        c.dir_set = true;
        break;
      }
    }
    if (!ChangesDirectory(c)) continue;
    Change change;
    change.offset = c.Offset;
    if (InScope(c)) {
      scopes.push_back({c.scope_start, c.scope_end});
    } else {
      change.dir = ChangesInto(c);
    }
    const Region* inner = nullptr;
    for (const Region& r : isolated) {
      if (r.start <= c.Offset && c.Offset < r.end &&
          (inner == nullptr || r.start >= inner->start)) {
        inner = &r;
      }
    }
    change.region = inner != nullptr ? *inner : Region{0, static_cast<int>(TextOf(c).size())};
    changes.push_back(std::move(change));
  }
  for (const Region& scope : scopes) {
    for (Command& c : commands) {
      if (scope.start <= c.Offset && c.Offset < scope.end) {
        c.Dir.clear();
        c.dir_set = true;
      }
    }
  }
}

PipelineIndex IndexPipelines(std::span<const Command> commands) {
  PipelineIndex ix;
  ix.commands = commands;
  int n = static_cast<int>(commands.size());
  ix.order.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) ix.order[static_cast<size_t>(i)] = i;
  std::stable_sort(ix.order.begin(), ix.order.end(), [&commands](int a, int b) {
    const Command& x = commands[static_cast<size_t>(a)];
    const Command& y = commands[static_cast<size_t>(b)];
    if (x.Pipeline != y.Pipeline) return x.Pipeline < y.Pipeline;
    return x.Stage < y.Stage;
  });
  ix.first.assign(static_cast<size_t>(n), 0);
  ix.end.assign(static_cast<size_t>(n), 0);
  for (int p = 0; p < n;) {
    int q = p;
    int pipeline = commands[static_cast<size_t>(ix.order[static_cast<size_t>(p)])].Pipeline;
    while (q < n &&
           commands[static_cast<size_t>(ix.order[static_cast<size_t>(q)])].Pipeline == pipeline) {
      ++q;
    }
    for (int k = p; k < q; ++k) {
      size_t c = static_cast<size_t>(ix.order[static_cast<size_t>(k)]);
      ix.first[c] = p;
      ix.end[c] = q;
    }
    p = q;
  }
  return ix;
}

std::pair<int, int> PipelineIndex::StageRange(int c, int s) const {
  auto stage = [this](int pos) {
    return commands[static_cast<size_t>(order[static_cast<size_t>(pos)])].Stage;
  };
  int lo = first[static_cast<size_t>(c)], hi = end[static_cast<size_t>(c)];
  int a = lo, b = hi;
  while (a < b) {
    int m = a + (b - a) / 2;
    if (stage(m) < s) {
      a = m + 1;
    } else {
      b = m;
    }
  }
  int lower = a;
  b = hi;
  while (a < b) {
    int m = a + (b - a) / 2;
    if (stage(m) <= s) {
      a = m + 1;
    } else {
      b = m;
    }
  }
  return {lower, a};
}

std::pair<std::vector<int>, std::vector<int>> PipelineIndex::EarlierLater(int c) const {
  auto [lower, upper] = StageRange(c, commands[static_cast<size_t>(c)].Stage);
  std::vector<int> earlier(order.begin() + first[static_cast<size_t>(c)], order.begin() + lower);
  std::vector<int> later(order.begin() + upper, order.begin() + end[static_cast<size_t>(c)]);
  return {std::move(earlier), std::move(later)};
}

void StageLists(const PipelineIndex& index, Analysis& out) {
  size_t n = index.commands.size();
  for (size_t i = 0; i < n; ++i) {
    auto [earlier, later] = index.EarlierLater(static_cast<int>(i));
    if (earlier.empty() && later.empty()) continue;
    if (out.EarlierStages.empty()) {
      out.EarlierStages.assign(n, {});
      out.LaterStages.assign(n, {});
    }
    out.EarlierStages[i] = std::move(earlier);
    out.LaterStages[i] = std::move(later);
  }
}

std::vector<Region> OwnPieces(std::span<const Command> commands, const PipelineIndex& index) {
  std::vector<Region> out(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    const Command& c = commands[i];
    if (c.shell != 0) continue;
    int start = c.Offset;
    int end = std::max(c.end, c.Offset);
    if (InScope(c)) {
      end = std::max(end, c.scope_end);
      start = std::min(start, c.scope_start);
    }
    for (int e : index.EarlierLater(static_cast<int>(i)).first) {
      start = std::min(start, commands[static_cast<size_t>(e)].Offset);
    }
    end = std::min(end, static_cast<int>(TextOf(c).size()));
    start = std::min(start, end);
    out[i] = {start, end};
  }
  return out;
}

bool TakesVariable(const Command& cmd) {
  std::string_view before = TextOf(cmd).substr(
      0, std::min(static_cast<size_t>(std::max(cmd.Offset, 0)), TextOf(cmd).size()));
  for (const WordRef& ref : cmd.refs) {
    if (ref.place != RefPlace::kArg && ref.place != RefPlace::kRedirect &&
        ref.place != RefPlace::kEnv) {
      continue;
    }
    const std::string& n = ref.name;
    if (ref.subst != 0 || n.empty()) continue;
    if (n == "*" || n == "@" || n == "_" || n == "REPLY" || n == "OPTARG" || n == "MAPFILE" ||
        n == "BASH_REMATCH") {
      return true;
    }
    if (std::all_of(n.begin(), n.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      return true;
    }
    if (before.find(n) != std::string_view::npos) return true;
  }
  return false;
}

std::string SpanText(std::span<const Command> commands, std::string_view text,
                     std::span<const Region> pieces) {
  auto piece_text = [text](const Region& p) {
    size_t s = std::min(static_cast<size_t>(std::max(p.start, 0)), text.size());
    size_t e = std::min(static_cast<size_t>(std::max(p.end, 0)), text.size());
    return e > s ? text.substr(s, e - s) : std::string_view();
  };
  bool any_hdoc = std::any_of(commands.begin(), commands.end(),
                              [](const Command& c) { return c.shell == 0 && !c.hdocs.empty(); });
  if (pieces.size() == 1 && !any_hdoc) return std::string(piece_text(pieces[0]));
  std::vector<std::pair<size_t, const std::string*>> bodies;
  auto outside = [&pieces](int offset) {
    return std::none_of(pieces.begin(), pieces.end(),
                        [offset](const Region& p) { return p.start <= offset && offset < p.end; });
  };
  for (const Command& c : commands) {
    if (c.shell != 0 || c.hdocs.empty()) continue;
    size_t found = pieces.size();
    for (size_t k = 0; k < pieces.size(); ++k) {
      if (pieces[k].end > c.Offset) {
        if (c.Offset >= pieces[k].start) found = k;
        break;
      }
    }
    if (found == pieces.size()) continue;
    for (const auto& [body, index] : c.hdocs) {
      if (outside(body) && index >= 0 && static_cast<size_t>(index) < c.Redirects.size()) {
        bodies.push_back({found, &c.Redirects[static_cast<size_t>(index)].Body});
      }
    }
  }
  if (pieces.size() == 1 && bodies.empty()) return std::string(piece_text(pieces[0]));
  std::stable_sort(bodies.begin(), bodies.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  size_t b = 0;
  for (size_t k = 0; k < pieces.size(); ++k) {
    if (k > 0) out += '\n';
    out += piece_text(pieces[k]);
    for (; b < bodies.size() && bodies[b].first == k; ++b) {
      out += '\n';
      out += *bodies[b].second;
    }
  }
  return out;
}

std::vector<std::string> Spans(std::span<const Command> commands,
                               std::span<const std::vector<FileEffect>> file_writes,
                               const PipelineIndex& index) {
  size_t n = commands.size();
  std::vector<std::string> out(n);
  // Writers: the commands of the line itself that write, or carry a
  // handed-on script that writes.
  std::vector<bool> writer(n, false);
  for (size_t i = 0; i < n && i < file_writes.size(); ++i) {
    bool writes =
        std::any_of(file_writes[i].begin(), file_writes[i].end(), [](const FileEffect& e) {
          return e.Op == "write" || e.Op == "append" || e.Op == "edit" || e.Op == "link" ||
                 e.Op == "move_to";
        });
    if (!writes) continue;
    size_t at = i;
    while (commands[at].shell != 0 && commands[at].shell - 1 < at) at = commands[at].shell - 1;
    if (commands[at].shell == 0) writer[at] = true;
  }
  std::vector<Region> own = OwnPieces(commands, index);
  std::vector<size_t> writers;
  for (size_t i = 0; i < n; ++i) {
    if (writer[i]) writers.push_back(i);
  }
  std::stable_sort(writers.begin(), writers.end(),
                   [&own](size_t a, size_t b) { return own[a].start < own[b].start; });
  std::vector<int> takes(n, -1);
  auto takes_variable = [&](size_t i) {
    if (takes[i] < 0) takes[i] = TakesVariable(commands[i]) ? 1 : 0;
    return takes[i] == 1;
  };
  for (size_t m = 0; m < n; ++m) {
    const Command& c = commands[m];
    if (c.shell != 0) {
      size_t carrier = c.shell - 1;
      if (carrier < m) out[m] = out[carrier];
      continue;
    }
    bool reads = takes_variable(m);
    std::vector<Region> list;
    auto add = [&list](Region p) {
      if (!list.empty() && list.back().end >= p.start) {
        list.back().end = std::max(list.back().end, p.end);
      } else {
        list.push_back(p);
      }
    };
    bool own_added = false;
    for (size_t w : writers) {
      if (commands[w].Offset >= c.Offset) continue;
      if (!own_added && own[w].start >= own[m].start) {
        add(own[m]);
        own_added = true;
      }
      add(own[w]);
      reads = reads || takes_variable(w);
    }
    if (!own_added) add(own[m]);
    if (reads) list = {Region{0, list.back().end}};
    out[m] = SpanText(commands, TextOf(c), list);
  }
  return out;
}

}  // namespace wispen::morvellanobserve::shellcmd::detail
