// Disconnecting removes what a connect recorded and nothing else: a file
// nobody touched since is restored byte for byte (or deleted when Wispen
// created it); otherwise only the entry is removed, verified and backed up as
// a connect is. Status reports every target's entry and whether Wispen wrote
// it.
#include <utility>

#include "internal/jsonc/jsonc.h"
#include "internal/mcpconnect/mcpconnect.h"
#include "internal/mcpconnect/mcpconnect_detail.h"
#include "internal/tomledit/tomledit.h"
#include "lib/sys/sys.h"

namespace wispen::mcpconnect {

namespace detail {

namespace {

using detail::treePath;

struct outcome {
  std::string action;
  std::string detail;
  std::optional<Error> err;
};

outcome failed(Error e) { return {std::string(kSkip), "", std::move(e)}; }

outcome disconnectOne(const context::Context& ctx, const Options& o, const Target& t,
                      const Record& rec) {
  auto in = inspect(rec.Path, t);
  if (!in) return failed(in.error());
  if (!in->present) return {std::string(kAbsent), "the entry is already gone", std::nullopt};
  if (!sameURL(in->url, rec.URL)) {
    return {std::string(kAbsent),
            fmt::format("the {} entry now points at {}, not the URL Wispen wrote; left alone",
                        kServerName, in->url),
            std::nullopt};
  }
  // An entry added with the runtime's own program (the method applyCLI
  // records) is removed with it too, while the program is there.
  if (!t.cli.empty() && rec.Method == t.cli + "-cli") {
    if (auto exe = o.lookPath(t.cli)) {
      RunOutput r = o.run(ctx, *exe, {"mcp", "remove", std::string(kServerName), "--scope", "user"});
      if (r.err) {
        return failed(errors::Errorf("`{} mcp remove` failed: {}: {}", t.cli, *r.err,
                                     sys::TrimSpace(r.output)));
      }
      auto again = inspect(rec.Path, t);
      if (!again) return failed(again.error());
      if (!again->present) {
        return {std::string(kRemove), fmt::format("removed with `{} mcp remove`", t.cli),
                std::nullopt};
      }
      return failed(errors::Errorf("`{} mcp remove` ran, but {} still holds {}", t.cli, rec.Path,
                                   kServerName));
    }
  }
  const configFile& file = in->file;
  if (!rec.AfterSHA256.empty() && digest(file.data) == rec.AfterSHA256) {
    if (rec.CreatedFile) {
      if (auto st = file.remove(); !st) return failed(st.error());
      return {std::string(kRemove), "removed the file Wispen created", std::nullopt};
    }
    if (rec.Backup.empty() && rec.BeforeSHA256 == digest("")) {
      if (auto st = file.write(""); !st) return failed(st.error());
      return {std::string(kRemove), "restored the file as it was before connect", std::nullopt};
    }
    if (!rec.Backup.empty()) {
      auto saved = sys::ReadFile(rec.Backup);
      if (saved && digest(*saved) == rec.BeforeSHA256) {
        if (auto st = file.write(*saved); !st) return failed(st.error());
        return {std::string(kRemove), "restored the file as it was before connect", std::nullopt};
      }
    }
  }
  auto edited = editForDisconnect(file.data, t, rec);
  if (!edited) return failed(errors::Wrap(edited.error(), "could not edit {}", rec.Path));
  if (auto st = verifyDisconnect(file.data, *edited, t, rec); !st) {
    return failed(errors::Errorf("{}: {}; the file was left unchanged", rec.Path, st.error()));
  }
  if (rec.CreatedFile && onlySkeleton(*edited, t)) {
    if (auto st = file.remove(); !st) return failed(st.error());
    return {std::string(kRemove), "removed the file Wispen created", std::nullopt};
  }
  auto backup = file.backup(o.now());
  if (!backup) return failed(errors::Wrap(backup.error(), "could not back up {}", rec.Path));
  // Claude Code rewrites its state file while it runs; see the connect's write.
  std::optional<std::string> expect = file.data;
  if (auto st = file.write(*edited, t.guardedWrite ? &expect : nullptr); !st) {
    return failed(st.error());
  }
  return {std::string(kRemove), "removed Wispen's entry", std::nullopt};
}

Status inspectManual(const std::string& home, const Target& t) {
  Status s;
  s.target = &t;
  const std::string hint =
      "Run `wispen mcp connect --harness " + NormalizeKey(t.Name) + "` for the steps to add it.";
  auto path = t.statusPath(home);
  if (!path) {
    s.Detail = path.error().Message();
    return s;
  }
  s.Path = *path;
  auto file = readConfig(*path);
  if (!file) {
    s.Detail = file.error().Message();
    return s;
  }
  if (!file->exists) {
    s.Next = hint;
    return s;
  }
  auto doc = jsonc::Decode(file->data);
  if (!doc) {
    s.Detail = fmt::format("{} is not valid JSON ({})", *path, doc.error());
    return s;
  }
  const json::Value servers = dig(*doc, {"mcpServers"});
  const json::Value* entry = servers.Find(kServerName);
  if (entry == nullptr) {
    s.Next = hint;
    return s;
  }
  s.Configured = true;
  for (const auto& key : t.statusURLKeys) {
    const json::Value* u = entry->is_object() ? entry->Find(key) : nullptr;
    if (u != nullptr && u->is_string() && !u->text().empty()) {
      s.URL = u->text();
      break;
    }
  }
  s.Auth = entryAuth(*entry);
  if (s.Auth == "oauth") {
    s.Detail = "configured; sign-in state is not visible to Wispen";
    s.Next = t.oauthNext;
  }
  return s;
}

}  // namespace

Result<std::string> editForDisconnect(std::string_view text, const Target& t, const Record& r) {
  if (t.format == ConfigFormat::kTOML) {
    const std::string& key = t.container.front();
    auto removed = tomledit::RemoveTable(text, {key, std::string(kServerName)});
    if (!removed.removed) {
      return errors::Errorf("the wispen-managed entry is not a [{}.{}] table; remove it by hand",
                            key, kServerName);
    }
    return endWithNewline(removed.text, lineEnding(text));
  }
  auto removed =
      jsonc::RemoveMember(text, t.container, kServerName, static_cast<int>(r.CreatedParents));
  if (!removed) return removed.error();
  std::string out = std::move(*removed);
  if (t.vscodeInputs && r.Auth == "token-env") {
    auto dropped = jsonc::RemoveElements(out, {}, "inputs", isWispenInput, r.CreatedInputs);
    if (!dropped) return dropped.error();
    out = std::move(*dropped);
  }
  return out;
}

errors::Status verifyDisconnect(std::string_view before, std::string_view after, const Target& t,
                                const Record& r) {
  auto trees = parseBoth(before, after, t);
  if (!trees) return trees.error();
  auto& [b, a] = *trees;
  deletePath(b, treePath(t), kServerName, r.CreatedParents);
  if (t.format == ConfigFormat::kTOML) {
    dropEmptyTable(b, t.container.front());
    dropEmptyTable(a, t.container.front());
  }
  if (t.vscodeInputs && r.Auth == "token-env") {
    dropWispenInputs(b);
    const json::Value* inputs = b.Find("inputs");
    if (inputs != nullptr && inputs->is_array() && inputs->size() == 0 && r.CreatedInputs) {
      b.Erase("inputs");
    }
  }
  if (normalizeValue(b) != normalizeValue(a)) {
    return Error("Wispen's edit would have changed more than its own wispen-managed entry");
  }
  return {};
}

void deletePath(json::Value& m, const std::vector<std::string>& path, std::string_view name,
                int64_t levels) {
  std::vector<json::Value*> chain{&m};
  for (const auto& key : path) {
    json::Value* at = chain.back();
    json::Value* next = at->is_object() ? at->Find(key) : nullptr;
    if (next == nullptr || !next->is_object()) return;
    chain.push_back(next);
  }
  if (!chain.back()->is_object()) return;
  chain.back()->Erase(name);
  for (int64_t level = 0; level < levels && chain.size() > 1; ++level) {
    json::Value* inner = chain.back();
    if (inner->size() != 0) break;
    chain.pop_back();
    chain.back()->Erase(path[chain.size() - 1]);
  }
}

bool onlySkeleton(std::string_view text, const Target& t) {
  auto doc = t.format == ConfigFormat::kTOML ? parseTOML(text) : jsonc::Decode(text);
  if (!doc || !doc->is_object()) return false;
  for (const auto& f : t.skeleton) {
    const json::Value* v = doc->Find(f.Key);
    if (v != nullptr && normalizeValue(*v) == normalizeValue(jsonc::Normalize(f.Val))) {
      doc->Erase(f.Key);
    }
  }
  dropEmptyTable(*doc, t.container.front());
  return doc->size() == 0;
}

AuthMode entryAuth(const json::Value& entry) {
  if (!entry.is_object()) return "oauth";
  if (entry.Find("bearer_token_env_var") != nullptr) return "token-env";
  for (const char* key : {"headers", "http_headers"}) {
    const json::Value* h = entry.Find(key);
    if (h == nullptr || !h->is_object() || h->size() == 0) continue;
    for (const auto& m : h->members()) {
      if (m.value.is_string() && (m.value.text().find("${") != std::string::npos ||
                                  m.value.text().find("{env:") != std::string::npos)) {
        return "token-env";
      }
    }
    return "token";
  }
  return "oauth";
}

}  // namespace detail

Result<std::vector<Item>> Disconnect(const context::Context& ctx,
                                     const std::vector<const Target*>& targets,
                                     const Options& options) {
  auto m = detail::loadManifest(options.Home);
  if (!m) return m.error();
  std::vector<Item> items;
  for (const Target* t : targets) {
    if (!t->Automatic) continue;
    const std::vector<Record> records = detail::recordsFor(*m, t->Name);
    if (records.empty()) {
      auto path = t->path(options.Home);
      if (!path) continue;
      Item item;
      item.target = t;
      item.Path = *path;
      item.action = std::string(kAbsent);
      item.Detail = "nothing written by Wispen";
      items.push_back(std::move(item));
      continue;
    }
    for (const Record& rec : records) {
      auto result = detail::disconnectOne(ctx, options, *t, rec);
      Item item;
      item.target = t;
      item.Path = rec.Path;
      item.Auth = rec.Auth;
      item.Method = rec.Method;
      item.action = std::move(result.action);
      item.Detail = std::move(result.detail);
      item.Err = std::move(result.err);
      if (!item.Err) {
        auto st = detail::updateManifest(options.Home, [&](Manifest& latest) {
          detail::drop(latest, rec.Harness, rec.Path);
        });
        if (!st) item.Err = st.error();
      }
      items.push_back(std::move(item));
    }
  }
  return items;
}

Result<std::vector<Status>> Inspect(const std::vector<const Target*>& targets,
                                    const Options& options) {
  auto m = detail::loadManifest(options.Home);
  if (!m) return m.error();
  std::vector<Status> out;
  for (const Target* t : targets) {
    if (!t->Automatic && t->statusPath) {
      out.push_back(detail::inspectManual(options.Home, *t));
      continue;
    }
    Status s;
    s.target = t;
    if (!t->Automatic) {
      s.Auth = "manual";
      s.Detail = "configured by hand; Wispen does not read this runtime's MCP config";
      out.push_back(std::move(s));
      continue;
    }
    auto path = t->path(options.Home);
    if (!path) {
      s.Detail = path.error().Message();
      out.push_back(std::move(s));
      continue;
    }
    s.Path = *path;
    auto in = detail::inspect(s.Path, *t);
    if (!in) {
      s.Detail = in.error().Message();
    } else if (in->present) {
      s.Configured = true;
      s.URL = in->url;
      s.Auth = detail::entryAuth(in->entry);
      const Record* rec = detail::find(*m, t->Name, s.Path);
      s.ByWispen = rec != nullptr && detail::sameURL(rec->URL, in->url);
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace wispen::mcpconnect
