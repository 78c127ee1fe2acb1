// The walk of a syntax tree into a flat list of commands, with each
// command's place among pipelines, substitutions, subshells and scopes.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "lib/shell/brace.h"
#include "pkg/morvellanobserve/shellcmd/shellcmd_detail.h"

namespace wispen::morvellanobserve::shellcmd::detail {
namespace {

namespace sh = wispen::shell;

struct Range {
  int start = 0, end = 0;
};

struct Stage {
  int pipeline = 0, index = 0;
};

struct CompoundStage {
  int start = 0, end = 0;
  Stage stage;
};

struct Subst {
  int start = 0, end = 0;
  uint32_t id = 0;
};

struct RedirectedCompound {
  int start = 0, end = 0;
  size_t index = 0;
};

struct PendingDecl {
  int end = 0;
  std::string name;
  const sh::Word* value = nullptr;  // the value word, when it is one word
  bool has_value = false;
  bool exported = false;
};

class Walker {
 public:
  Walker(std::string_view text, uint64_t& counter, size_t max_commands)
      : text_(text),
        source_(std::make_shared<const std::string>(text)),
        counter_(counter),
        max_commands_(max_commands) {}

  void Run(const sh::File& file) {
    sh::Walk(&file, [this](const sh::Node* n) {
      if (too_many_words_ || commands_.size() > max_commands_) return false;
      Visit(n);
      return true;
    });
  }

  bool too_many_words() const { return too_many_words_; }
  std::vector<Command> TakeCommands() { return std::move(commands_); }

 private:
  int Len() const { return static_cast<int>(text_.size()); }

  uint32_t SubstId(const sh::Node* n) {
    auto it = subst_ids_.find(n);
    if (it != subst_ids_.end()) return it->second;
    uint32_t id = static_cast<uint32_t>(subst_ids_.size()) + 1;
    subst_ids_.emplace(n, id);
    return id;
  }

  void Visit(const sh::Node* n) {
    switch (n->kind) {
      case sh::Kind::kFuncDecl:
        scopes_.push_back({0, Len()});
        break;
      case sh::Kind::kForClause:
      case sh::Kind::kWhileClause:
        scopes_.push_back({static_cast<int>(n->pos), static_cast<int>(n->end)});
        break;
      case sh::Kind::kStmt:
        VisitStmt(static_cast<const sh::Stmt*>(n));
        break;
      case sh::Kind::kSubshell: {
        auto* s = static_cast<const sh::Subshell*>(n);
        subshells_.push_back({static_cast<int>(s->lparen), static_cast<int>(s->rparen)});
        isolated_.push_back(subshells_.back());
        break;
      }
      case sh::Kind::kCmdSubst: {
        auto* c = static_cast<const sh::CmdSubst*>(n);
        substs_.push_back({static_cast<int>(c->left), static_cast<int>(c->right), SubstId(n)});
        isolated_.push_back({static_cast<int>(c->left), static_cast<int>(c->right)});
        break;
      }
      case sh::Kind::kProcSubst: {
        auto* p = static_cast<const sh::ProcSubst*>(n);
        substs_.push_back({static_cast<int>(p->op_pos), static_cast<int>(p->rparen), SubstId(n)});
        isolated_.push_back({static_cast<int>(p->op_pos), static_cast<int>(p->rparen)});
        break;
      }
      default:
        break;
    }
  }

  static bool IsPipe(const sh::Stmt* s) {
    if (s->cmd == nullptr || s->cmd->kind != sh::Kind::kBinaryCmd) return false;
    const std::string& op = static_cast<const sh::BinaryCmd*>(s->cmd)->op;
    return op == "|" || op == "|&";
  }

  void Flatten(const sh::Stmt* s, std::vector<const sh::Stmt*>& out) {
    if (IsPipe(s)) {
      split_.insert(s);
      auto* b = static_cast<const sh::BinaryCmd*>(s->cmd);
      Flatten(b->x, out);
      Flatten(b->y, out);
      return;
    }
    out.push_back(s);
  }

  void VisitStmt(const sh::Stmt* s) {
    int pos = static_cast<int>(s->pos);
    if (s->background) isolated_.push_back({pos, static_cast<int>(s->end)});
    if (split_.count(s) > 0) return;
    if (IsPipe(s)) {
      ++pipeline_counter_;
      std::vector<const sh::Stmt*> stages;
      Flatten(s, stages);
      for (size_t i = 0; i < stages.size(); ++i) {
        stage_of_[stages[i]] = {pipeline_counter_, static_cast<int>(i)};
        isolated_.push_back({static_cast<int>(stages[i]->pos), static_cast<int>(stages[i]->end)});
      }
      return;
    }
    const sh::Node* cmd = s->cmd;
    auto stage_it = stage_of_.find(s);
    bool simple = cmd != nullptr && cmd->kind == sh::Kind::kCallExpr;
    bool decl = cmd != nullptr && cmd->kind == sh::Kind::kDeclClause;
    if (stage_it != stage_of_.end() && cmd != nullptr && !simple) {
      compound_stages_.push_back({pos, static_cast<int>(s->end), stage_it->second});
    }
    if (decl) {
      auto* dc = static_cast<const sh::DeclClause*>(cmd);
      bool exports = dc->variant == "export";
      for (const sh::Assign* a : dc->args) {
        if (a->name.empty()) continue;
        if (!a->naked) {
          pending_.push_back({static_cast<int>(s->end), a->name, a->value, true, exports});
        } else if (exports) {
          pending_.push_back({static_cast<int>(s->end), a->name, nullptr, false, true});
        }
      }
    }
    if (!simple && !decl && s->redirs.empty()) return;

    Command c;
    // Pipeline and stage.
    if (stage_it != stage_of_.end()) {
      c.Pipeline = stage_it->second.pipeline;
      c.Stage = stage_it->second.index;
    } else {
      const CompoundStage* best = nullptr;
      for (const CompoundStage& cs : compound_stages_) {
        if (cs.start < pos && pos < cs.end && (best == nullptr || cs.start > best->start)) {
          best = &cs;
        }
      }
      bool cut = false;
      if (best != nullptr) {
        for (const Subst& sub : substs_) {
          if (sub.start > best->start && sub.start < pos && pos < sub.end) cut = true;
        }
      }
      if (best != nullptr && !cut) {
        c.Pipeline = best->stage.pipeline;
        c.Stage = best->stage.index;
      } else {
        c.Pipeline = ++pipeline_counter_;
        c.Stage = 0;
      }
    }
    c.Offset = pos;
    c.AfterCD = moved_;
    // Substitutions.
    const Subst* inner = nullptr;
    for (const Subst& sub : substs_) {
      if (sub.start < pos && pos < sub.end) {
        c.Nested = true;
        if (inner == nullptr || sub.start >= inner->start) inner = &sub;
      }
    }
    if (inner != nullptr) {
      c.within = inner->id;
      c.exec_end = inner->end;
    }
    // Redirected compounds.
    const RedirectedCompound* rc_best = nullptr;
    for (const RedirectedCompound& rc : redirected_) {
      if (!(rc.start < pos && pos < rc.end)) continue;
      if (inner != nullptr && rc.start <= inner->start) continue;
      if (rc_best == nullptr || rc.start >= rc_best->start) rc_best = &rc;
    }
    if (rc_best != nullptr) c.outer = static_cast<uint32_t>(rc_best->index + 1);
    // Subshells.
    for (const Range& sub : subshells_) {
      if (sub.start < pos && pos < sub.end && (c.exec_end == 0 || c.exec_end > sub.end)) {
        c.exec_end = sub.end;
      }
    }
    // Pending declarations.
    int j = 0;
    std::vector<PendingDecl> keep;
    for (PendingDecl& d : pending_) {
      if (d.end > pos) {
        keep.push_back(std::move(d));
        continue;
      }
      c.refs.push_back({RefPlace::kDeclared, j, 0, d.name, d.exported, !d.has_value});
      if (d.value != nullptr) Refs(d.value->parts, RefPlace::kDeclValue, j, c.refs);
      ++j;
    }
    pending_ = std::move(keep);

    if (simple) {
      auto* call = static_cast<const sh::CallExpr*>(cmd);
      for (size_t k = 0; k < call->assigns.size(); ++k) {
        const sh::Assign* a = call->assigns[k];
        c.Env.push_back(AssignOf(a));
        if (a->value != nullptr) {
          Refs(a->value->parts, RefPlace::kEnv, static_cast<int>(k), c.refs);
        }
        for (const sh::Word* e : a->elems) {
          Refs(e->parts, RefPlace::kEnv, static_cast<int>(k), c.refs);
        }
      }
      CallArgs(call->args, c);
    } else if (decl) {
      c.Argv = DeclWords(static_cast<const sh::DeclClause*>(cmd));
    }
    // Redirections.
    int end = cmd != nullptr ? static_cast<int>(cmd->end) : pos;
    for (size_t k = 0; k < s->redirs.size(); ++k) {
      const sh::Redirect* r = s->redirs[k];
      c.Redirects.push_back(RedirectOf(r));
      int ki = static_cast<int>(k);
      if (r->word != nullptr) {
        Refs(r->word->parts, RefPlace::kRedirect, ki, c.refs);
        if (!r->word->parts.empty())
          end = std::max(end, static_cast<int>(r->word->parts.back()->end));
      }
      if (r->hdoc != nullptr) {
        Refs(r->hdoc->parts, RefPlace::kRedirect, ki, c.refs);
        int body = r->hdoc->parts.empty() ? static_cast<int>(r->hdoc->pos)
                                          : static_cast<int>(r->hdoc->parts.front()->pos);
        c.hdocs.push_back({body, ki});
      }
    }
    c.source = source_;
    c.end = std::min(Len(), end);
    // Scope.
    const Range* scope = nullptr;
    for (const Range& sc : scopes_) {
      if (sc.start <= pos && pos < sc.end && (scope == nullptr || sc.start < scope->start)) {
        scope = &sc;
      }
    }
    if (scope != nullptr) {
      c.scope_start = scope->start;
      c.scope_end = std::min(scope->end, Len());
    }
    Resolve(c);
    commands_.push_back(std::move(c));
    if (cmd != nullptr && !simple && !s->redirs.empty()) {
      redirected_.push_back({pos, static_cast<int>(s->end), commands_.size() - 1});
    }
    const std::string& program = commands_.back().unwrapped.program;
    if (program == "cd" || program == "pushd" || program == "popd") moved_ = true;
  }

  Assign AssignOf(const sh::Assign* a) {
    Assign out;
    out.Name = a->name;
    if (a->append || a->index != nullptr || a->array) {
      if (a->value_end > a->value_pos && a->value_end <= text_.size()) {
        out.Value.Raw = std::string(text_.substr(a->value_pos, a->value_end - a->value_pos));
      }
      out.Value.Known = false;
      return out;
    }
    if (a->value == nullptr) {
      out.Value.Known = true;
      return out;
    }
    out.Value = ReadWord(text_, a->value);
    return out;
  }

  std::vector<Word> DeclWords(const sh::DeclClause* dc) {
    std::vector<Word> out;
    if (!dc->variant.empty()) {
      Word kw;
      kw.Text = kw.Raw = kw.Unquoted = dc->variant;
      kw.Known = true;
      out.push_back(std::move(kw));
    }
    for (const sh::Assign* a : dc->args) {
      if (a->name.empty()) {
        if (a->value != nullptr) out.push_back(ReadWord(text_, a->value));
        continue;
      }
      Word w;
      w.Raw = std::string(RawOf(text_, a));
      if (a->index != nullptr || a->array) {
        w.Unquoted = w.Raw;
        w.Known = false;
        out.push_back(std::move(w));
        continue;
      }
      w.Unquoted = a->name;
      w.Known = true;
      if (!a->naked) {
        if (a->append) w.Unquoted += "+";
        w.Unquoted += "=";
        if (a->value != nullptr) {
          Word v = ReadWord(text_, a->value);
          w.Unquoted += v.Unquoted;
          w.Known = v.Known;
        }
      }
      if (w.Known) w.Text = w.Unquoted;
      out.push_back(std::move(w));
    }
    return out;
  }

  Redirect RedirectOf(const sh::Redirect* r) {
    Redirect out;
    out.Op = r->op;
    if (r->fd != nullptr) out.Fd = r->fd->value;
    if (r->word != nullptr) out.Target = ReadWord(text_, r->word);
    if (r->hdoc != nullptr) {
      out.Body = HereBody(RawOf(text_, r->hdoc), out.Target.Unquoted, r->op == "<<-");
    }
    return out;
  }

  static std::string HereBody(std::string_view text, std::string_view delim, bool strip_tabs) {
    std::string_view t = text;
    if (!t.empty() && t.back() == '\n') t.remove_suffix(1);
    size_t nl = t.rfind('\n');
    std::string_view last = nl == std::string_view::npos ? t : t.substr(nl + 1);
    if (strip_tabs) {
      while (!last.empty() && last.front() == '\t') last.remove_prefix(1);
    }
    if (last == delim) {
      if (nl == std::string_view::npos) return {};
      return std::string(text.substr(0, nl + 1));
    }
    return std::string(text);
  }

  void Refs(const std::vector<sh::Node*>& parts, RefPlace place, int index,
            std::vector<WordRef>& out) {
    for (const sh::Node* p : parts) RefOf(p, place, index, out);
  }

  void RefOf(const sh::Node* p, RefPlace place, int index, std::vector<WordRef>& out) {
    switch (p->kind) {
      case sh::Kind::kParamExp: {
        auto* pe = static_cast<const sh::ParamExp*>(p);
        if (!pe->param.empty()) out.push_back({place, index, 0, pe->param, false, false});
        break;
      }
      case sh::Kind::kCmdSubst:
        out.push_back({place, index, SubstId(p), "", false, false});
        break;
      case sh::Kind::kProcSubst:
        if (static_cast<const sh::ProcSubst*>(p)->op == "<(") {
          out.push_back({place, index, SubstId(p), "", false, false});
        }
        break;
      case sh::Kind::kDblQuoted:
        for (const sh::Node* in : static_cast<const sh::DblQuoted*>(p)->parts) {
          RefOf(in, place, index, out);
        }
        break;
      default:
        break;
    }
  }

  void CallArgs(const std::vector<sh::Word*>& args, Command& c) {
    for (const sh::Word* arg : args) {
      if (too_many_words_ || !sh::HasBraceExpr(*arg)) {
        Refs(arg->parts, RefPlace::kArg, static_cast<int>(c.Argv.size()), c.refs);
        c.Argv.push_back(ReadWord(text_, arg));
        continue;
      }
      uint64_t room = counter_ >= kMaxBraceWords ? 0 : kMaxBraceWords - counter_;
      sh::BraceExpansion e = sh::ExpandBraces(*arg, room);
      if (e.too_many) {
        too_many_words_ = true;
        counter_ = kMaxBraceWords + 1;
        return;
      }
      counter_ += e.count;
      std::string raw(RawOf(text_, arg));
      for (const sh::BraceWord& bw : e.words) {
        // A word that expands to nothing at all is dropped, as the shell
        // removes an unquoted empty word.
        bool empty = true;
        std::vector<PartRef> parts;
        for (const sh::BracePart& bp : bw) {
          parts.push_back({bp.node, bp.lit});
          if (bp.node != nullptr || !bp.lit.empty()) empty = false;
        }
        if (empty) continue;
        int index = static_cast<int>(c.Argv.size());
        for (const sh::BracePart& bp : bw) {
          if (bp.node != nullptr) RefOf(bp.node, RefPlace::kArg, index, c.refs);
        }
        Word w;
        w.Raw = raw;
        auto [unquoted, known] = Unquote(text_, parts);
        w.Unquoted = std::move(unquoted);
        w.Known = known;
        if (w.Known) w.Text = w.Unquoted;
        c.Argv.push_back(std::move(w));
      }
    }
  }

  std::string_view text_;
  std::shared_ptr<const std::string> source_;
  uint64_t& counter_;
  size_t max_commands_;
  std::vector<Command> commands_;
  std::map<const sh::Stmt*, Stage> stage_of_;
  std::set<const sh::Stmt*> split_;
  std::vector<CompoundStage> compound_stages_;
  std::vector<RedirectedCompound> redirected_;
  int pipeline_counter_ = 0;
  std::vector<Subst> substs_;
  std::vector<Range> subshells_;
  std::unordered_map<const sh::Node*, uint32_t> subst_ids_;
  std::vector<PendingDecl> pending_;
  bool moved_ = false;
  std::vector<Range> scopes_;
  std::vector<Range> isolated_;
  bool too_many_words_ = false;
};

}  // namespace

Result<std::vector<Command>> WalkTree(std::string_view text, const shell::File& file,
                                      uint64_t& counter, size_t max_commands) {
  Walker w(text, counter, max_commands);
  w.Run(file);
  if (w.too_many_words()) return Error(ErrTooManyWords);
  return w.TakeCommands();
}

}  // namespace wispen::morvellanobserve::shellcmd::detail
