// Data flow between commands: which files' content each command of a line
// takes in, through its own reads, its standard input (redirections, pipes,
// a carrier's input), the substitutions and variables in its words, and the
// files earlier commands of the line wrote. Nothing is evaluated: content is
// a set of source paths that moves from command to command.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "pkg/morvellanobserve/shellcmd/shellcmd_detail.h"

namespace wispen::morvellanobserve::shellcmd::detail {
namespace {

using Paths = std::vector<std::string>;

using detail::StartsWith;

void AddOnce(Paths& to, const std::string& path) {
  if (std::find(to.begin(), to.end(), path) == to.end()) to.push_back(path);
}

// Appends what `to` does not hold yet. Short lists are searched; long
// ones (a line can name a few thousand files) get a set, so a wide line
// stays linear.
void AddAll(Paths& to, const Paths& from) {
  if (to.size() * from.size() <= 256) {
    for (const std::string& p : from) AddOnce(to, p);
    return;
  }
  std::unordered_set<std::string_view> seen(to.begin(), to.end());
  Paths fresh;
  for (const std::string& p : from) {
    if (seen.insert(p).second) fresh.push_back(p);
  }
  to.insert(to.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
}

// Programs whose output carries nothing of what they read.
bool Summarises(std::string_view program) {
  static constexpr std::string_view kNames[] = {"wc",        "md5sum",    "md5",       "sha1sum",
                                                "sha224sum", "sha256sum", "sha384sum", "sha512sum",
                                                "shasum",    "b2sum",     "cksum",     "sum"};
  return std::find(std::begin(kNames), std::end(kNames), program) != std::end(kNames);
}

std::string FileKey(std::string_view path) {
  if (path.find("..") != std::string_view::npos) return std::string(path);
  return CleanPath(path);
}

using VarKey = std::pair<uint32_t, std::string>;

class Flow {
 public:
  Flow(std::span<const Command> commands, std::span<const std::vector<Write>> writes,
       const PipelineIndex& index)
      : cmds_(commands),
        writes_(writes),
        index_(index),
        outputs_(commands.size()),
        processed_(commands.size(), false) {}

  bool over() const { return over_; }

  std::vector<std::vector<FileRead>> Run() {
    for (size_t i = 0; i < cmds_.size(); ++i) {
      if (processed_[i]) continue;
      position_ = i;
      processed_[i] = true;
      Process(i);
    }
    return std::move(reads_);
  }

 private:
  const Command& Cmd(size_t i) const { return cmds_[i]; }

  // The outputs of command i, processing it first when its turn is still
  // to come.
  const Paths& Written(size_t i) {
    if (i > position_ && !processed_[i]) {
      processed_[i] = true;
      Process(i);
    }
    return outputs_[i];
  }

  std::vector<FileRead>* ReadsOf(size_t p) {
    if (reads_.empty()) return nullptr;
    return &reads_[p];
  }

  static std::string ReadKey(std::string_view path, std::string_view via) {
    std::string key(via);
    key += '\0';
    key += path;
    return key;
  }

  // Raises Sent of an existing read of (path, via); false when there is none.
  bool Raise(size_t p, std::string_view path, std::string_view via, bool sent) {
    if (read_index_.empty()) return false;
    const auto& index = read_index_[p];
    auto it = index.find(ReadKey(path, via));
    if (it == index.end()) return false;
    if (sent) reads_[p][it->second].Sent = true;
    return true;
  }

  void Append(size_t p, std::string path, std::string_view via, bool sent) {
    if (total_ >= kMaxFileReads) {
      over_ = true;
      return;
    }
    ++total_;
    if (reads_.empty()) {
      reads_.assign(cmds_.size(), {});
      read_index_.assign(cmds_.size(), {});
    }
    read_index_[p].emplace(ReadKey(path, via), reads_[p].size());
    reads_[p].push_back({std::move(path), std::string(via), sent});
  }

  // Records one read, and behind it what an earlier command wrote into
  // that file.
  void Read(size_t p, const std::string& path, std::string_view via, bool sent) {
    if (!IsFile(path) || StartsWith(path, "<(")) return;
    if (Raise(p, path, via, sent)) return;
    Append(p, path, via, sent);
    auto it = contents_.find(FileKey(path));
    if (it == contents_.end()) return;
    for (const std::string& s : it->second) {
      if (!Raise(p, s, via, sent)) Append(p, s, via, sent);
    }
  }

  void ReadAll(size_t p, const Paths& paths, std::string_view via) {
    for (const std::string& s : paths) Read(p, s, via, false);
  }

  // q stands in the last stage of its pipeline.
  bool LastStage(size_t q) const {
    const Command& c = Cmd(q);
    auto [lo, hi] = index_.StageRange(static_cast<int>(q), c.Stage + 1);
    return lo >= hi;
  }

  // Whether compound c (an index) encloses command p.
  bool Encloses(size_t c, size_t p) const {
    for (uint32_t o = Cmd(p).outer; o != 0;) {
      size_t k = o - 1;
      if (k == c) return true;
      if (k >= cmds_.size() || Cmd(k).outer == 0 || Cmd(k).outer - 1 >= k) break;
      o = Cmd(k).outer;
    }
    return false;
  }

  static bool SendsStdoutElsewhere(const Command& c) {
    return std::any_of(c.Redirects.begin(), c.Redirects.end(), OfStdout);
  }

  // Whether q's output reaches p (or, without p, leaves every enclosing
  // compound).
  bool Reaches(size_t q, std::optional<size_t> p) const {
    for (uint32_t o = Cmd(q).outer; o != 0;) {
      size_t c = o - 1;
      if (c >= cmds_.size()) break;
      if (p && Encloses(c, *p)) return true;
      if (SendsStdoutElsewhere(Cmd(c))) return false;
      if (Cmd(c).outer == 0 || Cmd(c).outer - 1 >= c) break;
      o = Cmd(c).outer;
    }
    return true;
  }

  Paths Lookup(uint32_t scope, const std::string& name) const {
    auto it = vars_.find({scope, name});
    if (it != vars_.end()) return it->second;
    if (scope == 0) return {};
    while (scope != 0) {
      size_t carrier = scope - 1;
      if (carrier >= cmds_.size()) return {};
      uint32_t next = Cmd(carrier).shell;
      if (next >= scope) return {};  // scopes only ever lead outward
      scope = next;
      if (exported_.count({scope, name}) > 0) {
        auto found = vars_.find({scope, name});
        return found == vars_.end() ? Paths() : found->second;
      }
    }
    return {};
  }

  Paths RefSources(size_t p, const WordRef& ref) {
    if (ref.subst == 0) return Lookup(Cmd(p).shell, ref.name);
    Paths out;
    for (size_t q = 0; q < cmds_.size(); ++q) {
      if (Cmd(q).within != ref.subst || !LastStage(q) || !Reaches(q, std::nullopt)) continue;
      AddAll(out, Written(q));
    }
    return out;
  }

  // The source paths of every reference of p at (place, index).
  Paths Sources(size_t p, RefPlace place, int index) {
    Paths out;
    for (const WordRef& ref : Cmd(p).refs) {
      if (ref.place != place || ref.index != index) continue;
      AddAll(out, RefSources(p, ref));
    }
    return out;
  }

  void SetVar(uint32_t scope, const std::string& name, Paths value) {
    if (value.empty() && scope == 0) {
      vars_.erase({scope, name});
      return;
    }
    vars_[{scope, name}] = std::move(value);
  }

  void Stdin(size_t p) {
    const Command& c = Cmd(p);
    auto [r, k] = StdinRedirect(c);
    if (r != nullptr) {
      if (r->Op == "<" || r->Op == "<>") {
        bool subst = false;
        for (const WordRef& ref : c.refs) {
          if (ref.place == RefPlace::kRedirect && ref.index == k && ref.subst != 0) subst = true;
        }
        if (subst) {
          ReadAll(p, Sources(p, RefPlace::kRedirect, k), "stdin");
        } else {
          Read(p, r->Target.Unquoted, "stdin", false);
        }
      } else if (r->Op != "<&") {
        ReadAll(p, Sources(p, RefPlace::kRedirect, k), "stdin");
      }
      return;
    }
    if (c.Stage > 0) {
      auto [lo, hi] = index_.StageRange(static_cast<int>(p), c.Stage - 1);
      std::vector<size_t> previous;
      for (int at = lo; at < hi; ++at) {
        previous.push_back(static_cast<size_t>(index_.order[static_cast<size_t>(at)]));
      }
      std::sort(previous.begin(), previous.end());
      for (size_t q : previous) {
        if (!Reaches(q, p)) continue;
        Paths out = Written(q);
        ReadAll(p, out, "stdin");
      }
      return;
    }
    if (c.shell != 0 && c.within == 0 && c.shell - 1 < p) {
      size_t carrier = c.shell - 1;
      if (Cmd(carrier).handed.from_stdin) return;
      std::vector<FileRead>* list = ReadsOf(carrier);
      if (list == nullptr) return;
      std::vector<FileRead> from = *list;
      for (const FileRead& fr : from) {
        if (fr.Via == "stdin") Read(p, fr.Path, "stdin", false);
      }
    }
  }

  void Positional(size_t p) {
    const Command& c = Cmd(p);
    uint32_t zero = c.handed.zero;
    if (zero == 0) return;
    int first = static_cast<int>(zero) - 1;
    uint32_t scope = static_cast<uint32_t>(p + 1);
    std::set<int> seen;
    Paths all;
    for (const WordRef& ref : c.refs) {
      if (ref.place != RefPlace::kArg || ref.index < first) continue;
      if (!seen.insert(ref.index).second) continue;
      int n = ref.index - first;
      Paths value = Sources(p, RefPlace::kArg, ref.index);
      if (n >= 1) AddAll(all, value);
      SetVar(scope, std::to_string(n), std::move(value));
    }
    if (!all.empty()) {
      SetVar(scope, "@", all);
      SetVar(scope, "*", std::move(all));
    }
  }

  Paths ScriptOutput(size_t p) {
    Paths out;
    uint32_t scope = static_cast<uint32_t>(p + 1);
    for (size_t r = p + 1; r < cmds_.size(); ++r) {
      if (Cmd(r).shell != scope || Cmd(r).within != 0 || !LastStage(r)) continue;
      AddAll(out, Written(r));
    }
    return out;
  }

  void Writes(size_t p, const Paths& content) {
    const std::vector<Write>& list = writes_[p];
    Paths moved = content;
    for (const Write& w : list) {
      if (w.effect.Op != "move_from" || w.effect.Path.empty()) continue;
      AddOnce(moved, w.effect.Path);
      auto it = contents_.find(FileKey(w.effect.Path));
      if (it != contents_.end()) AddAll(moved, it->second);
    }
    for (const Write& w : list) {
      if (w.redirect && !w.to_stdout) continue;
      if (w.effect.Path.empty()) continue;
      std::string key = FileKey(w.effect.Path);
      const std::string& op = w.effect.Op;
      if (op == "write" || op == "move_to") {
        const Paths& value = op == "write" ? content : moved;
        if (value.empty()) {
          contents_.erase(key);
        } else {
          contents_[key] = value;
        }
      } else if (op == "append") {
        if (!content.empty()) AddAll(contents_[key], content);
      } else if (op == "move_from" || op == "delete" || op == "truncate") {
        contents_.erase(key);
      }
    }
  }

  void Process(size_t p) {
    const Command& c = Cmd(p);
    // 1. Declarations attached to the command.
    for (const WordRef& ref : c.refs) {
      if (ref.place != RefPlace::kDeclared) continue;
      if (!ref.bare) SetVar(c.shell, ref.name, Sources(p, RefPlace::kDeclValue, ref.index));
      if (ref.exported) exported_.insert({c.shell, ref.name});
    }
    // 2. What the program opens itself.
    Inputs inputs;
    if (ScriptLanguage(c.unwrapped.program) != nullptr) {
      for (const FileRead& r : InlineReads(c)) Read(p, r.Path, "direct", r.Sent);
    } else {
      inputs = CommandInputs(c);
      for (const std::string& path : inputs.paths) Read(p, path, "direct", false);
    }
    // 3. Standard input.
    Stdin(p);
    // 4. Substitutions and variables in the argument words.
    for (size_t k = 0; k < c.refs.size(); ++k) {
      const WordRef& ref = c.refs[k];
      if (ref.place != RefPlace::kArg) continue;
      if (inputs.data_only && std::find(inputs.data_positions.begin(), inputs.data_positions.end(),
                                        ref.index) == inputs.data_positions.end()) {
        continue;
      }
      ReadAll(p, RefSources(p, ref), "argument");
    }
    // 5. The content the command carries.
    Paths content;
    if (const std::vector<FileRead>* list = ReadsOf(p)) {
      std::unordered_set<std::string_view> seen;
      for (const FileRead& r : *list) {
        if (seen.insert(r.Path).second) content.push_back(r.Path);
      }
    }
    // 6. A carrier's script.
    if (c.handed.how != 0) {
      uint32_t scope = static_cast<uint32_t>(p + 1);
      for (size_t k = 0; k < c.Env.size(); ++k) {
        SetVar(scope, c.Env[k].Name, Sources(p, RefPlace::kEnv, static_cast<int>(k)));
      }
      Positional(p);
      Paths script = ScriptOutput(p);
      if (c.handed.how == 1) {
        content = std::move(script);
      } else {
        AddAll(content, script);
      }
    }
    // 7. What its standard output carries.
    if (!content.empty() && !Summarises(c.unwrapped.program) && !SendsStdoutElsewhere(c)) {
      outputs_[p] = content;
    }
    // 8. Plain assignments.
    if (c.Argv.empty()) {
      for (size_t k = 0; k < c.Env.size(); ++k) {
        SetVar(c.shell, c.Env[k].Name, Sources(p, RefPlace::kEnv, static_cast<int>(k)));
      }
    }
    // 9. The files it writes, with what a redirected compound's commands
    // wrote through it.
    Paths written = std::move(content);
    if (c.Argv.empty() && !c.Redirects.empty()) {
      uint32_t me = static_cast<uint32_t>(p + 1);
      for (size_t i = p + 1; i < cmds_.size(); ++i) {
        const Command& in = Cmd(i);
        if (in.outer != me || (in.Pipeline != c.Pipeline && !LastStage(i))) continue;
        AddAll(written, Written(i));
      }
    }
    Writes(p, written);
  }

  std::span<const Command> cmds_;
  std::span<const std::vector<Write>> writes_;
  const PipelineIndex& index_;
  std::vector<std::vector<FileRead>> reads_;
  std::vector<std::unordered_map<std::string, size_t>> read_index_;
  std::vector<Paths> outputs_;
  std::vector<bool> processed_;
  size_t position_ = 0;
  size_t total_ = 0;
  bool over_ = false;
  std::map<VarKey, Paths> vars_;
  std::set<VarKey> exported_;
  std::map<std::string, Paths> contents_;
};

}  // namespace

std::vector<std::vector<FileRead>> FileReads(std::span<const Command> commands,
                                             std::span<const std::vector<Write>> writes,
                                             const PipelineIndex& index, bool* over) {
  Flow flow(commands, writes, index);
  std::vector<std::vector<FileRead>> out = flow.Run();
  if (over != nullptr) *over = flow.over();
  return out;
}

}  // namespace wispen::morvellanobserve::shellcmd::detail
