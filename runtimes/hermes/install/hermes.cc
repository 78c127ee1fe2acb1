// Hermes Agent: the `hooks` mapping of config.yaml in the profile home. Only
// the lines of the `hooks` block are rewritten, from the parsed node tree, so
// foreign hooks keep their comments and every other line keeps its bytes;
// the edited text is read back as data and compared with what was meant
// before it is written.
#include "runtimes/hermes/install/hermes.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hookfiles_detail.h"
#include "internal/foreignfile/foreignfile.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/yaml/tree.h"
#include "lib/yamlnode/yamlnode.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"
#include "runtimes/hermes/store/homes.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
namespace hookcmd = morvellanobserve::hookcmd;
namespace yn = yamlnode;

namespace {

constexpr std::string_view kHermesName = "Hermes Agent";
constexpr std::string_view kHermesPlatform = "hermes";

struct hermesHook {
  std::string event;
  std::string matcher;
  std::string command;
  int64_t timeout = 0;

  yn::NodePtr node() const {
    yn::NodePtr m = yn::NewMapping();
    if (!matcher.empty()) {
      m->content.push_back(yn::NewString("matcher"));
      m->content.push_back(yn::NewString(matcher));
    }
    m->content.push_back(yn::NewString("command"));
    m->content.push_back(yn::NewString(command));
    if (timeout > 0) {
      m->content.push_back(yn::NewString("timeout"));
      m->content.push_back(yn::NewInt(timeout));
    }
    return m;
  }
};

std::vector<hermesHook> hermesEndpointHooks(const std::string& program, const std::string& log,
                                            const std::string& config) {
  struct Row {
    const char* event;
    const char* matcher;
    const char* word;
    int64_t timeout;
  };
  static constexpr Row kRows[] = {
      {"on_session_start", "", "session-start", 0},
      {"pre_llm_call", "", "prompt-submit", 30},
      {"pre_tool_call", ".*", "pre-tool", 10},
      {"post_tool_call", ".*", "post-tool", 10},
      {"pre_approval_request", "", "permission-request", 10},
      {"post_approval_response", "", "permission-request", 10},
      {"subagent_stop", "", "subagent-stop", 10},
      {"on_session_end", "", "session-end", 0},
      {"on_session_finalize", "", "session-end", 0},
  };
  const std::string prefix = endpointCommandPrefix(kHermesPlatform, program, log, config);
  std::vector<hermesHook> out;
  for (const Row& r : kRows) {
    out.push_back({r.event, r.matcher, prefix + " " + r.word, r.timeout});
  }
  return out;
}

const yn::Node* Follow(const yn::Node* n) {
  for (int i = 0; n != nullptr && n->kind == yn::Kind::kAlias && i < 64; ++i) n = n->alias;
  return n;
}

bool isHermesEndpointEntry(const yn::Node& element) {
  const yn::Node* n = Follow(&element);
  if (n == nullptr || n->kind != yn::Kind::kMapping) return false;
  for (size_t i = 0; i + 1 < n->content.size(); i += 2) {
    const yn::Node& k = *n->content[i];
    if (k.kind == yn::Kind::kScalar && k.value == "command") {
      const yn::Node& v = *n->content[i + 1];
      return v.kind == yn::Kind::kScalar && hookcmd::IsEndpointHook(v.value, kHermesPlatform);
    }
  }
  return false;
}

bool IsMergeKey(const yn::Node& k) { return k.kind == yn::Kind::kScalar && k.tag == "!!merge"; }

yn::NodePtr hermesCopyNode(const yn::Node& node) {
  auto n = std::make_shared<yn::Node>(node);
  n->anchor.clear();
  n->head_comment.clear();
  n->line_comment.clear();
  n->foot_comment.clear();
  for (yn::NodePtr& child : n->content) {
    if (child) child = hermesCopyNode(*child);
  }
  return n;
}

// A lone carriage return or a Unicode line break other than LF.
bool HasOtherLineBreak(std::string_view text) {
  return text.find('\r') != std::string_view::npos ||
         text.find("\xc2\x85") != std::string_view::npos ||
         text.find("\xe2\x80\xa8") != std::string_view::npos ||
         text.find("\xe2\x80\xa9") != std::string_view::npos;
}

std::string WithAllReplaced(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

struct hermesDocument {
  std::vector<std::string> lines;
  bool crlf = false;
  int indent = 0;
  json::Value values = json::Value::Object();
  bool rootMerges = false;
  yn::NodePtr doc;
  yn::NodePtr hooksKey;
  yn::NodePtr hooks;
  size_t start = 0, end = 0;

  Status prepareEdit();
  Result<yn::NodePtr> hooksMapping();
  std::string withHooks(const yn::Node* value) const;
  Status write(const fs::path& path, const yn::Node* value) const;
  bool mergeSuppliesHooks() const;
};

// A line after the hooks block that belongs to what follows: blank, or a
// comment indented no deeper than the top level.
bool hermesLineFollowsBlock(std::string_view line, int indent) {
  if (sys::TrimSpace(line).empty()) return true;
  size_t spaces = 0;
  while (spaces < line.size() && line[spaces] == ' ') ++spaces;
  return spaces < line.size() && line[spaces] == '#' && static_cast<int>(spaces) <= indent;
}

Result<hermesDocument> parseHermesDocument(std::string_view bytes) {
  const std::string text = WithAllReplaced(std::string(bytes), "\r\n", "\n");
  if (HasOtherLineBreak(text)) {
    return errors::New(
        "uses a line break other than \\n or \\r\\n; Wispen edits files with those only");
  }
  hermesDocument d;
  size_t from = 0;
  while (from < bytes.size()) {
    size_t nl = bytes.find('\n', from);
    if (nl == std::string_view::npos) {
      d.lines.emplace_back(bytes.substr(from));
      break;
    }
    d.lines.emplace_back(bytes.substr(from, nl + 1 - from));
    from = nl + 1;
  }
  d.crlf = bytes.find("\r\n") != std::string_view::npos;
  yn::Decoder decoder(text);
  auto first = decoder.Next();
  if (!first) {
    if (errors::Is(first.error(), yn::ErrEndOfInput)) return d;
    return first.error();
  }
  auto second = decoder.Next();
  if (second) return errors::New("holds more than one YAML document");
  if (!errors::Is(second.error(), yn::ErrEndOfInput)) return second.error();
  auto values = detail::hermesPlainValues(text);
  if (!values) return values.error();
  d.values = std::move(*values);
  d.doc = *first;
  const yn::Node& root = *d.doc->content[0];
  if (root.IsNull()) {
    std::vector<std::string> kept;
    for (const std::string& l : d.lines) {
      std::string_view t = sys::TrimSpace(l);
      if (t.empty() || t.front() == '#') kept.push_back(l);
    }
    d.lines = std::move(kept);
    return d;
  }
  if (root.kind == yn::Kind::kMapping && (root.style & yn::kFlow) != 0) {
    return errors::New(
        "the top level is a flow mapping ({...}); Wispen edits block-style YAML only");
  }
  if (root.kind != yn::Kind::kMapping) return errors::New("the top level is not a mapping");
  d.indent = root.column - 1;
  const long n_lines = static_cast<long>(d.lines.size());
  for (size_t i = 0; i + 1 < root.content.size(); i += 2) {
    const yn::Node& k = *root.content[i];
    if (IsMergeKey(k)) {
      d.rootMerges = true;
      continue;
    }
    if (d.hooksKey || k.kind != yn::Kind::kScalar || k.value != "hooks") continue;
    d.hooksKey = root.content[i];
    d.hooks = root.content[i + 1];
    long start = k.line - 1;
    long end = i + 2 < root.content.size() ? root.content[i + 2]->line - 1 : n_lines;
    if (start < 0 || start >= n_lines || end > n_lines || start >= end) {
      return errors::New("could not find the lines of the hooks block");
    }
    d.start = static_cast<size_t>(start);
    d.end = static_cast<size_t>(end);
  }
  if (d.hooksKey) {
    while (d.start + 1 < d.end && hermesLineFollowsBlock(d.lines[d.end - 1], d.indent)) --d.end;
  }
  return d;
}

Result<hermesDocument> readHermesDocument(const fs::path& path) {
  auto bytes = detail::readHookFile(path);
  if (!bytes) return bytes.error();
  auto d = parseHermesDocument(bytes->value_or(""));
  if (!d) return errors::Wrap(d.error(), "{}", path.string());
  return d;
}

Status hermesDocument::prepareEdit() {
  if (!hooksKey) {
    const json::Value* h = values.Find("hooks");
    if (h != nullptr && !h->is_null()) {
      return errors::New(
          "hooks come from a YAML merge key (<<) at the top level; Wispen would replace them");
    }
    return {};
  }
  if (hooks->kind == yn::Kind::kAlias) {
    const yn::Node* target = Follow(hooks.get());
    if (target != nullptr) hooks = hermesCopyNode(*target);
  }
  if (hooks->kind == yn::Kind::kMapping) {
    for (size_t i = 0; i + 1 < hooks->content.size(); i += 2) {
      if (IsMergeKey(*hooks->content[i])) {
        return errors::New(
            "hooks uses a YAML merge key (<<); Wispen would replace or uncover the hooks it "
            "merges in");
      }
    }
    for (size_t i = 1; i < hooks->content.size(); i += 2) {
      if (hooks->content[i]->kind == yn::Kind::kAlias) {
        const yn::Node* target = Follow(hooks->content[i].get());
        if (target != nullptr) hooks->content[i] = hermesCopyNode(*target);
      }
    }
  }
  return {};
}

Result<yn::NodePtr> hermesDocument::hooksMapping() {
  if (!hooks || hooks->IsNull()) return yn::NewMapping();
  if (hooks->kind == yn::Kind::kMapping) {
    hooks->style &= ~static_cast<unsigned>(yn::kFlow);
    return hooks;
  }
  return errors::New("hooks is not a mapping");
}

std::string hermesDocument::withHooks(const yn::Node* value) const {
  std::string block;
  if (value != nullptr) {
    yn::NodePtr key;
    if (hooksKey) {
      key = std::make_shared<yn::Node>(*hooksKey);
      key->head_comment.clear();
      key->foot_comment.clear();
    } else {
      key = yn::NewString("hooks");
    }
    yn::Node pair = *yn::NewMapping();
    pair.content = {key, std::make_shared<yn::Node>(*value)};
    std::string rendered = yn::Encode(pair, 2);
    const std::string pad(static_cast<size_t>(indent), ' ');
    size_t from = 0;
    while (from < rendered.size()) {
      size_t nl = rendered.find('\n', from);
      std::string_view l(rendered.data() + from,
                         (nl == std::string::npos ? rendered.size() : nl) - from);
      if (!sys::TrimSpace(l).empty()) block += pad;
      block += l;
      if (nl == std::string::npos) break;
      block += crlf ? "\r\n" : "\n";
      from = nl + 1;
    }
  }
  std::string out;
  if (hooksKey) {
    for (size_t i = 0; i < start; ++i) out += lines[i];
    out += block;
    for (size_t i = end; i < lines.size(); ++i) out += lines[i];
    return out;
  }
  for (const std::string& l : lines) out += l;
  if (!out.empty() && out.back() != '\n' && !block.empty()) out += crlf ? "\r\n" : "\n";
  out += block;
  return out;
}

Status checkHermesEdit(std::string_view before, std::string_view after, const yn::Node* value) {
  auto want = detail::hermesPlainValues(WithAllReplaced(std::string(before), "\r\n", "\n"));
  if (!want) return want.error();
  auto got = detail::hermesPlainValues(WithAllReplaced(std::string(after), "\r\n", "\n"));
  if (!got) return errors::Wrap(got.error(), "the edited file does not parse");
  want->Erase("hooks");
  if (value != nullptr) want->Set("hooks", detail::hermesNodeValue(*value));
  if (json::Encode(*want) != json::Encode(*got)) {
    return errors::New("the edited file does not read back as intended");
  }
  return {};
}

Status hermesDocument::write(const fs::path& path, const yn::Node* value) const {
  std::string before;
  for (const std::string& l : lines) before += l;
  const std::string after = withHooks(value);
  if (auto st = checkHermesEdit(before, after, value); !st) {
    return errors::New(path.string() + ": " + st.error().Message() + "; left unchanged");
  }
  if (value == nullptr && sys::TrimSpace(after).empty()) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return errors::Errorf("remove {}: {}", path.string(), ec.message());
    return {};
  }
  if (after == before) return {};
  return foreignfile::Write(path, after, 0600);
}

bool hermesDocument::mergeSuppliesHooks() const {
  if (!rootMerges) return false;
  const std::string text = withHooks(nullptr);
  auto v = detail::hermesPlainValues(WithAllReplaced(text, "\r\n", "\n"));
  if (!v) return true;
  const json::Value* h = v->Find("hooks");
  return h != nullptr && !h->is_null();
}

Result<bool> hermesHooksInstalled(std::string_view bytes) {
  auto v = detail::hermesPlainValues(WithAllReplaced(std::string(bytes), "\r\n", "\n"));
  if (!v) return v.error();
  const json::Value* hooks = v->Find("hooks");
  if (hooks == nullptr || !hooks->is_object()) return false;
  for (const json::Member& m : hooks->members()) {
    if (!m.value.is_array()) continue;
    for (const json::Value& e : m.value.items()) {
      const json::Value* c = e.is_object() ? e.Find("command") : nullptr;
      if (c != nullptr && c->is_string() && hookcmd::IsEndpointHook(c->text(), kHermesPlatform)) {
        return true;
      }
    }
  }
  return false;
}

Status installHermesConfig(const fs::path& path, const fs::path& program, const std::string& log,
                           const fs::path& config) {
  auto d = readHermesDocument(path);
  if (!d) return d.error();
  if (auto st = d->prepareEdit(); !st) return errors::Wrap(st.error(), "{}", path.string());
  auto mapping = d->hooksMapping();
  if (!mapping) return errors::Wrap(mapping.error(), "{}", path.string());
  yn::Node& m = **mapping;
  for (const hermesHook& hook : hermesEndpointHooks(program.string(), log, config.string())) {
    size_t found = m.content.size();
    for (size_t i = 0; i + 1 < m.content.size(); i += 2) {
      const yn::Node& k = *m.content[i];
      if (k.kind == yn::Kind::kScalar && k.value == hook.event) {
        found = i;
        break;
      }
    }
    if (found == m.content.size()) {
      yn::NodePtr list = yn::NewSequence();
      list->content.push_back(hook.node());
      m.content.push_back(yn::NewString(hook.event));
      m.content.push_back(list);
      continue;
    }
    yn::NodePtr& value = m.content[found + 1];
    if (value->IsNull()) {
      yn::NodePtr list = yn::NewSequence();
      list->content.push_back(hook.node());
      list->line_comment = value->line_comment;
      value = list;
    } else if (value->kind == yn::Kind::kSequence) {
      std::vector<yn::NodePtr> kept;
      for (const yn::NodePtr& e : value->content) {
        if (!isHermesEndpointEntry(*e)) kept.push_back(e);
      }
      if (kept.empty()) value->style &= ~static_cast<unsigned>(yn::kFlow);
      kept.push_back(hook.node());
      value->content = std::move(kept);
    } else {
      return errors::Errorf("{}: hooks.{} is not a list", path.string(), hook.event);
    }
  }
  return d->write(path, &m);
}

Result<bool> removeHermesEndpointHooks(const fs::path& path) {
  auto bytes = detail::readHookFile(path);
  if (!bytes) return bytes.error();
  if (!*bytes) return false;
  auto installed = hermesHooksInstalled(**bytes);
  if (!installed) return errors::Wrap(installed.error(), "{}", path.string());
  if (!*installed) return false;
  auto d = parseHermesDocument(**bytes);
  if (!d) return errors::Wrap(d.error(), "{}", path.string());
  if (auto st = d->prepareEdit(); !st) return errors::Wrap(st.error(), "{}", path.string());
  if (!d->hooks || d->hooks->kind != yn::Kind::kMapping) return false;
  std::vector<yn::NodePtr> kept;
  bool found = false;
  for (size_t i = 0; i + 1 < d->hooks->content.size(); i += 2) {
    yn::NodePtr key = d->hooks->content[i];
    yn::NodePtr value = d->hooks->content[i + 1];
    if (value->kind == yn::Kind::kSequence) {
      std::vector<yn::NodePtr> items;
      for (const yn::NodePtr& e : value->content) {
        if (isHermesEndpointEntry(*e)) {
          found = true;
        } else {
          items.push_back(e);
        }
      }
      if (items.empty() && !value->content.empty()) continue;
      value->content = std::move(items);
    }
    kept.push_back(key);
    kept.push_back(value);
  }
  if (!found) return false;
  d->hooks->content = std::move(kept);
  const bool keep = !d->hooks->content.empty() || d->mergeSuppliesHooks();
  auto st = d->write(path, keep ? d->hooks.get() : nullptr);
  if (!st) return st.error();
  return true;
}

bool isHermesInstalledAt(const fs::path& path) {
  auto bytes = detail::readHookFile(path);
  if (!bytes || !*bytes) return false;
  auto installed = hermesHooksInstalled(**bytes);
  return installed && *installed;
}

}  // namespace

namespace detail {

namespace {

// Merge keys ("<<") fill in the keys a mapping does not set itself; earlier
// sources win over later ones.
void MergeInto(json::Value& obj, const json::Value& source) {
  if (source.is_array()) {
    for (const json::Value& item : source.items()) MergeInto(obj, item);
    return;
  }
  if (!source.is_object()) return;
  for (const json::Member& m : source.members()) {
    if (obj.Find(m.key) == nullptr) obj.Set(m.key, m.value);
  }
}

Result<json::Value> PlainFromTree(const yaml::YamlNode& n, int depth) {
  if (depth > 200) return errors::New("yaml: exceeded max depth");
  switch (n.kind) {
    case yaml::YamlNode::Kind::kNull:
    case yaml::YamlNode::Kind::kScalar:
      return yaml::YamlToJson(n);
    case yaml::YamlNode::Kind::kSequence: {
      json::Value arr = json::Value::Array();
      for (const yaml::YamlNode& item : n.items) {
        auto v = PlainFromTree(item, depth + 1);
        if (!v) return v;
        arr.Append(std::move(*v));
      }
      return arr;
    }
    case yaml::YamlNode::Kind::kMap: {
      json::Value obj = json::Value::Object();
      std::vector<json::Value> merges;
      for (const auto& [k, v] : n.members) {
        auto value = PlainFromTree(v, depth + 1);
        if (!value) return value;
        if (k.kind == yaml::YamlNode::Kind::kScalar && k.plain && k.text == "<<") {
          merges.push_back(std::move(*value));
          continue;
        }
        if (k.kind != yaml::YamlNode::Kind::kScalar && k.kind != yaml::YamlNode::Kind::kNull) {
          return errors::Errorf("yaml: line {}: a map key must be a scalar", k.line);
        }
        obj.Set(k.text, std::move(*value));
      }
      for (const json::Value& m : merges) MergeInto(obj, m);
      return obj;
    }
  }
  return json::Value();
}

}  // namespace

Result<json::Value> hermesPlainValues(std::string_view text) {
  bool only_blank = true;
  size_t from = 0;
  while (from <= text.size() && only_blank) {
    size_t nl = text.find('\n', from);
    std::string_view t =
        sys::TrimSpace(text.substr(from, nl == std::string_view::npos ? nl : nl - from));
    if (!t.empty() && t.front() != '#') only_blank = false;
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  if (only_blank) return json::Value::Object();
  auto tree = yaml::ParseYaml(text);
  if (!tree) return tree.error();
  auto v = PlainFromTree(*tree, 0);
  if (!v) return v;
  if (!v->is_object()) return json::Value::Object();
  return v;
}

json::Value hermesNodeValue(const yn::Node& node) {
  const yn::Node* n = Follow(&node);
  if (n == nullptr) return json::Value();
  switch (n->kind) {
    case yn::Kind::kScalar: {
      yaml::YamlNode s;
      s.kind = yaml::YamlNode::Kind::kScalar;
      s.text = n->value;
      s.plain =
          (n->style & (yn::kDoubleQuoted | yn::kSingleQuoted | yn::kLiteral | yn::kFolded)) == 0 &&
          n->tag == yn::ResolvePlain(n->value);
      auto v = yaml::YamlToJson(s);
      return v ? *v : json::Value::String(n->value);
    }
    case yn::Kind::kSequence: {
      json::Value arr = json::Value::Array();
      for (const yn::NodePtr& item : n->content) arr.Append(hermesNodeValue(*item));
      return arr;
    }
    case yn::Kind::kMapping: {
      json::Value obj = json::Value::Object();
      std::vector<json::Value> merges;
      for (size_t i = 0; i + 1 < n->content.size(); i += 2) {
        const yn::Node* k = Follow(n->content[i].get());
        json::Value v = hermesNodeValue(*n->content[i + 1]);
        if (k != nullptr && IsMergeKey(*k)) {
          merges.push_back(std::move(v));
        } else if (k != nullptr) {
          obj.Set(k->value, std::move(v));
        }
      }
      for (const json::Value& m : merges) MergeInto(obj, m);
      return obj;
    }
    default:
      return json::Value();
  }
}

}  // namespace detail

Result<fs::path> hermesConfigPath(const Level& level) {
  if (level == kLevelProject) {
    return errors::New("Hermes Agent endpoint hooks support user-level config only");
  }
  if (!level.empty() && level != kLevelUser) return UnknownLevelError(level);
  auto home = UserHomeDir();
  hermessession::ResolvedHome resolved = hermessession::resolveHome(home ? *home : "");
  if (resolved.error) return *resolved.error;
  return fs::path(resolved.profile_home) / "config.yaml";
}

const runtimeHooks& HermesRuntime() {
  static const runtimeHooks* const kRecord =
      new runtimeHooks{std::string(kHermesName), hermesConfigPath, installHermesConfig,
                       removeHermesEndpointHooks, isHermesInstalledAt};
  return *kRecord;
}

}  // namespace wispen::endpoint::hooks
