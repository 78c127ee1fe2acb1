#include "pkg/morvellanobserve/threatrules/fields.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include <fmt/core.h>

#include "pkg/morvellanobserve/threatrules/engine/env.h"
#include "pkg/morvellanobserve/threatrules/engine/schema.h"

namespace wispen::morvellanobserve::threatrules {

namespace {

const HostType& Deref(const HostType& t) {
  const HostType* p = &t;
  while (p->kind == HostType::Kind::kPointer && p->elem) p = p->elem.get();
  return *p;
}

// The type word used without the checker.
std::string CelTypeName(const HostType& t) {
  using K = HostType::Kind;
  switch (Deref(t).kind) {
    case K::kBool: return "bool";
    case K::kInt: return "int";
    case K::kUint: return "uint";
    case K::kDouble: return "double";
    case K::kString:
    case K::kNamedString: return "string";
    case K::kList: return "list";
    case K::kMap: return "map";
    default: return "dyn";
  }
}

bool Visible(const MemberDecl& m, std::string* name) {
  if (!m.exported) return false;
  *name = CelFieldName(m);
  return !name->empty() && *name != "-";
}

void WalkFields(const Schema& schema, const RecordType& type, const std::string& prefix,
                std::set<std::string>& walking, std::vector<Field>& out) {
  if (!walking.insert(type.Key()).second) return;
  for (const auto& m : type.members) {
    std::string name;
    if (!Visible(m, &name)) continue;
    std::string path = prefix.empty() ? name : prefix + "." + name;
    const HostType& t = Deref(m.type);
    if (t.kind == HostType::Kind::kRecord) {
      if (const RecordType* sub = schema.Find(t.record)) WalkFields(schema, *sub, path, walking, out);
      continue;
    }
    out.push_back({path, CelTypeName(m.type)});
  }
  walking.erase(type.Key());
}

void CollectSpec(const Schema& schema, const HostType& type, const std::string& prefix,
                 std::set<std::string>& walking, std::vector<SpecFieldInfo>& out) {
  const HostType* t = &type;
  std::string at = prefix;
  for (;;) {
    if (t->kind == HostType::Kind::kPointer && t->elem) {
      t = t->elem.get();
    } else if (t->kind == HostType::Kind::kList && t->elem) {
      t = t->elem.get();
      at += "[]";
    } else {
      break;
    }
  }
  if (t->kind != HostType::Kind::kRecord) return;
  const RecordType* rec = schema.Find(t->record);
  if (!rec || !walking.insert(rec->Key()).second) return;
  for (const auto& m : rec->members) {
    std::string name;
    if (!Visible(m, &name)) continue;
    std::string path = at.empty() ? name : at + "." + name;
    if (!m.spec.empty()) {
      std::string tag = m.spec.front() == 'v' ? m.spec : "v" + m.spec;
      auto v = ParseSpec("threat-rules/" + tag);
      if (!v) {
        // A defect of the event record itself, never of input.
        std::fprintf(stderr, "threatrules: spec tag of %s: %s\n", path.c_str(), v.error().Message().c_str());
        std::abort();
      }
      out.push_back({name, path, tag, "threat-rules/" + tag, *v});
    }
    CollectSpec(schema, m.type, path, walking, out);
  }
  walking.erase(rec->Key());
}

// The type text of a parsed-command member.
std::string CelTypeOf(const Schema& schema, const HostType& type) {
  const HostType& t = Deref(type);
  switch (t.kind) {
    case HostType::Kind::kMap:
      return "map(" + CelTypeOf(schema, *t.key) + ", " + CelTypeOf(schema, *t.elem) + ")";
    case HostType::Kind::kList: return "list(" + CelTypeOf(schema, *t.elem) + ")";
    case HostType::Kind::kRecord: {
      const RecordType* rec = schema.Find(t.record);
      std::string out = "{";
      if (rec) {
        bool first = true;
        for (const auto& m : rec->members) {
          std::string name;
          if (!Visible(m, &name)) continue;
          if (!first) out += ", ";
          first = false;
          out += name;
        }
      }
      return out + "}";
    }
    default: return CelTypeName(t);
  }
}

struct Doc {
  std::string_view path;
  std::vector<std::string_view> lines;
  int number;
  int second;
};

const std::vector<Doc>& DerivedDocs() {
  static const std::vector<Doc> kDocs = {
      {"command.parsed_commands",
       {"`command.command` read as a bash command line:",
        "  one entry per command it runs, with the fields in the table below. Other here-document",
        "  bodies and strings are not commands. A declaration is one (spec v2.0):",
        "  `export HISTFILE=/dev/null` has the name `export` and the word `HISTFILE=/dev/null`.",
        "  The first %d bytes are read; a cut capture yields the commands before the cut, and",
        "  one that does not parse yields an empty list."},
       4096, 0},
      {"command.parsed_incomplete",
       {"true when `command.command` was not read to its end:",
        "  it does not parse, it ends inside a quote, a here-document, a substitution or a compound",
        "  command (as a cut capture does), it is longer than the engine reads, or it names more",
        "  than the engine reads (more than %d commands, or a brace expansion of thousands of",
        "  words; SPEC gives the bounds).",
        "  `e.command.parsed_commands` then lists the commands before that point only, so a rule",
        "  that concludes something from a command's absence asks this first."},
       256, 0},
      {"gen_ai.system_instructions_text",
       {"`gen_ai.system_instructions` as text: the `content` of each",
        "  `text` part, one per line (a bare string as is), when content was retained. These are",
        "  runtime-provided instructions such as a skill index, never operator prompt text.",
        "  Each part is capped at %d bytes and secret-redacted like other retained text; empty otherwise."},
       4096, 0},
      {"gen_ai.tool.call.arguments_text",
       {"`gen_ai.tool.call.arguments` as text, only on an event that names",
        "  the MCP tool it calls (`mcp.server` or `mcp.tool`) and whose content was retained: the",
        "  events a rule on `mcp.server` and `mcp.tool` reads, so a rule on both fires as often.",
        "  The JSON text a runtime wrote and the object a hook kept read alike: decoded and encoded",
        "  again compactly, keys sorted, without HTML escaping; text that is not JSON as is.",
        "  Each string value is capped at %d bytes and secret-redacted, so padding hides no member;",
        "  the whole is capped at %d bytes. Empty otherwise, and on an event too large to write",
        "  whole, which holds its arguments back and sets `field_truncated`: a rule that must not",
        "  miss a call's arguments also matches an MCP call with `field_truncated` set."},
       4096, 65536},
      {"gen_ai.tool.call.result_text",
       {"`gen_ai.tool.call.result` as text, only on read-type tool",
        "  results (`file.read`, `mcp.tool_invoked`, MCP-named tools, web fetch/search tools, MCP",
        "  resource tools (`read_mcp_resource`, `list_mcp_resources`, `list_mcp_resource_templates`,",
        "  `ReadMcpResourceTool`, `ListMcpResourcesTool`),",
        "  the language-server tool `LSP`, a `tool.path` that is an http(s) URL) whose content was",
        "  retained. String leaves of an",
        "  object or list result are joined one per line;",
        "  content blocks in a list contribute their text without metadata or encoded bytes.",
        "  Capped at %d bytes and secret-redacted like other retained text; empty otherwise."},
       4096, 0},
  };
  return kDocs;
}

struct Meaning {
  std::string_view name;
  std::string_view text;
};

constexpr Meaning kParsedCommandMeanings[] = {
    {"name",
     "The base name of the command after its wrappers (`sudo`, `env`, `exec`, `timeout`, `uv run` and the like); \"\" when it is unknown."},
    {"argv",
     "Every word, wrappers included, as the shell passes it on; \"\" for a word whose value depends on an expansion, a glob or `~`."},
    {"argv_raw",
     "Every word, wrappers included, as written."},
    {"args",
     "The words after the name, one per line, so `c.args.matches(\"(?m)^auth\\ntoken$\")` asks for two whole words that follow each other."},
    {"env",
     "The `NAME=value` assignments before the command; \"\" for an unknown value."},
    {"file_effects",
     "The files it evidently writes, and how (`op`), where the path's value is known."},
    {"file_writes",
     "The files it writes, and how, each path as written, so a write to `~/.bashrc` or `$HOME/.netrc`, which `file_effects` leaves out, is listed. A download's output file and the destination of `scp` and `rsync` are writes, and so is the directory an archive or a clone lands in, written with a trailing slash."},
    {"cwd",
     "The directory the command runs in when the line changed into it before the command, as a literal path with a trailing slash (`/tmp/probe/`), in line order and in the shell the command runs in, so a `cd` inside `( .. )`, `$( .. )` or a pipeline stage does not reach past it; \"\" when the line has not changed directory or where to is unknown."},
    {"file_reads",
     "The files whose content it takes in, each path as written without its quotes (`~/.aws/credentials`, `$HOME/.netrc`). `via` is `direct` for a file it opens, `stdin` for one that reaches its standard input by a redirection or a pipe, `argument` for one a substitution or a variable writes into its words."},
    {"script_sends",
     "The paths an inline python, node, bun, deno, ruby or php script sends over the network: opened inside a call that sends, or held by a variable used there. Headers, credentials and URL parameters are not data. Each is also one of `file_reads`."},
    {"socket_redirects",
     "Its redirections to or from bash's `/dev/tcp/host/port` and `/dev/udp/host/port`, also through a descriptor an earlier `exec` opened; `op` is `write`, `read` or `readwrite`."},
    {"package_installs",
     "The packages it asks a package manager to install by name, each `{ecosystem, spec, name, version, source, registry}`: npm, pnpm, yarn and bun adding a package, pip, uv, poetry and pipx installing one, `cargo add`/`install`, `go get`/`install`. `ecosystem` is `npm`, `pypi`, `cargo` or `golang`; `source` is `registry`, `git`, `url` or `path`; `registry` is the registry or index the command names. An install from a manifest or lockfile names none."},
    {"pipeline",
     "Identifies the command's pipeline: the stages of one pipeline share it."},
    {"stage",
     "The command's 0-based position in its pipeline."},
    {"earlier_stages",
     "The indexes, in this list, of the commands at earlier stages of its pipeline. A rule about two stages of a pipeline asks these and `later_stages`, not every command of the line."},
    {"later_stages",
     "The indexes, in this list, of the commands at later stages of its pipeline: `c.later_stages.exists(i, e.command.parsed_commands[i].name == \"sh\")`."},
    {"nested",
     "Inside `$(...)`, `<(...)`, a shell's script, or what a carrier or an inline script runs."},
    {"runs_read",
     "True when the command hands a command line to another program and that command line was read to its end, so its commands follow it in the list: a shell's `-c` text, the here-document it reads or the literal script a pipe sends it, the command of `xargs`, `find -exec`, `ssh host`, `docker exec`, `kubectl exec --`, `su -c`, `eval`, `watch` and `trap`, and the command behind `sudo -i` or `env -C`. Never for an interpreter, though the commands its inline script runs through `os.system(\"..\")` and the like are listed."},
    {"span",
     "The part of the line that can decide what the command runs, for a rule that must match text because the command is a program it cannot see into: its own words, redirections and here-documents, with the earlier stages of its pipeline and the commands before it that wrote a file, the line from its start when a variable the line may have set reaches it, and the loop or the line when it is in a loop or a function."},
};

void CollectDerived(const Schema& schema, const RecordType& type, const std::string& prefix,
                    std::set<std::string>& walking, std::vector<std::string>& out) {
  if (!walking.insert(type.Key()).second) return;
  for (const auto& m : type.members) {
    std::string name;
    if (!Visible(m, &name)) continue;
    std::string path = prefix.empty() ? name : prefix + "." + name;
    if (m.json && *m.json == "-") {
      out.push_back(path);
      continue;
    }
    const HostType& t = Deref(m.type);
    if (t.kind == HostType::Kind::kRecord)
      if (const RecordType* sub = schema.Find(t.record)) CollectDerived(schema, *sub, path, walking, out);
  }
  walking.erase(type.Key());
}

std::string Replace(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t hit = text.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out.append(to);
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

std::vector<Field> EventFields() {
  std::vector<Field> out;
  auto schema = EventTypes();
  if (!schema) return out;
  const RecordType* root = schema->Find(schema->root);
  if (!root) return out;
  std::set<std::string> walking;
  WalkFields(*schema, *root, "", walking, out);
  const auto& shared = Env();
  if (shared) {
    std::vector<Field> kept;
    for (auto& f : out) {
      auto checked = shared->env.Compile("e." + f.path);
      if (!checked) continue;
      kept.push_back({f.path, checked->type.ToString()});
    }
    out = std::move(kept);
  }
  std::sort(out.begin(), out.end(), [](const Field& a, const Field& b) { return a.path < b.path; });
  return out;
}

const std::vector<SpecFieldInfo>& SpecFieldList() {
  static const std::vector<SpecFieldInfo> kList = [] {
    std::vector<SpecFieldInfo> out;
    auto schema = EventTypes();
    if (!schema) return out;
    std::set<std::string> walking;
    CollectSpec(*schema, HostType::Record(schema->root), "", walking, out);
    std::stable_sort(out.begin(), out.end(), [](const SpecFieldInfo& a, const SpecFieldInfo& b) {
      return a.since.NewerThan(b.since);
    });
    return out;
  }();
  return kList;
}

std::string SpecNote(std::string_view path) {
  for (const auto& f : SpecFieldList())
    if (f.path == path) return " (spec " + f.version + ")";
  return "";
}

const std::vector<std::string>& DerivedFields() {
  static const std::vector<std::string> kList = [] {
    std::vector<std::string> out;
    auto schema = EventTypes();
    if (!schema) return out;
    const RecordType* root = schema->Find(schema->root);
    if (!root) return out;
    std::set<std::string> walking;
    CollectDerived(*schema, *root, "", walking, out);
    std::sort(out.begin(), out.end());
    return out;
  }();
  return kList;
}

std::string DerivedFieldDoc(std::string_view path) {
  for (const auto& d : DerivedDocs()) {
    if (d.path != path) continue;
    std::string out;
    bool first_number = true;
    for (size_t i = 0; i < d.lines.size(); ++i) {
      if (i) out += "\n";
      std::string line(d.lines[i]);
      size_t at = line.find("%d");
      while (at != std::string::npos) {
        line.replace(at, 2, std::to_string(first_number ? d.number : d.second));
        first_number = false;
        at = line.find("%d");
      }
      out += line;
    }
    return out;
  }
  return "";
}

std::string RenderFieldsList() {
  std::string out;
  for (const auto& f : EventFields()) out += fmt::format("e.{:<44} {}\n", f.path, f.type);
  return out;
}

std::string RenderFieldsMarkdown() {
  std::string out;
  out += "# Threat Rules \xe2\x80\x94 Event field reference\n\n";
  out += "Generated from the Wispen `Event` schema. These are the fields a rule's CEL\n";
  out += "expression can reference, bound to the variable `e` (e.g. `e.event.action`).\n";
  out += "Field selection is null-safe: an absent sub-object yields the zero value.\n\n";
  out += "Regenerate with `wispen rules fields --markdown > spec/threat-rules/FIELDS.md`.\n\n";
  out += "| Field | Type |\n|---|---|\n";
  for (const auto& f : EventFields()) out += fmt::format("| `e.{}` | {} |\n", f.path, f.type);
  out += "\n## Derived fields\n\n";
  out += "These are computed by the engine from the event just before evaluation. They are\n";
  out += "never written to or read from the log, so a fixture sets the source field, not these.\n";
  out += "A field marked with a spec version needs a rule that declares that version or later.\n\n";
  for (const auto& path : DerivedFields())
    out += fmt::format("- `e.{}`{}: {}\n", path, SpecNote(path), DerivedFieldDoc(path));
  out += "\n### Fields of a parsed command\n\n";
  out += "Each entry of `e.command.parsed_commands`.\n\n";
  out += "| Field | Type | Spec | Meaning |\n|---|---|---|---|\n";
  auto schema = EventTypes();
  const RecordType* pc = nullptr;
  if (schema)
    for (const auto& t : schema->types)
      if (t.name == "ParsedCommand") pc = &t;
  if (pc) {
    auto version_of = [&](const std::string& path) {
      for (const auto& f : SpecFieldList())
        if (f.path == path) return f.version;
      return std::string();
    };
    std::string list_version = version_of("command.parsed_commands");
    for (const auto& m : pc->members) {
      std::string name;
      if (!Visible(m, &name)) continue;
      std::string v = version_of("command.parsed_commands[]." + name);
      if (v.empty()) v = list_version;
      std::string_view meaning;
      for (const auto& mm : kParsedCommandMeanings)
        if (mm.name == name) meaning = mm.text;
      out += fmt::format("| `{}` | {} | {} | {} |\n", name, CelTypeOf(*schema, m.type), v,
                         Replace(meaning, "|", "\\|"));
    }
  }
  return out;
}

}  // namespace wispen::morvellanobserve::threatrules
