// Applying a confirmed plan: each writing item's file is edited so it holds
// the wanted entry and nothing else changes, the edit is proved on the parsed
// trees before anything is written, the file is backed up, replaced
// atomically and the write recorded in the manifest. Claude Code, when its
// own program is on the search path, is configured through that program, with
// the earlier entry put back when it misbehaves.
#include <algorithm>
#include <utility>

#include "internal/jsonc/jsonc.h"
#include "internal/mcpconnect/mcpconnect.h"
#include "internal/mcpconnect/mcpconnect_detail.h"
#include "internal/tomledit/tomledit.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"

namespace wispen::mcpconnect {

namespace detail {

namespace {

json::Value normalizedFields(const std::vector<jsonc::Field>& fields) {
  return normalizeValue(jsonc::Normalize(jsonc::Ordered(fields)));
}

std::string trimRight(std::string_view text) {
  std::string out = endWithNewline(text, "");
  return out;
}

using detail::treePath;

}  // namespace

std::string tomlString(std::string_view text) { return jsonc::Quote(text); }

std::string tomlKey(std::string_view name) {
  bool bare = !name.empty();
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) bare = false;
  }
  return bare ? std::string(name) : tomlString(name);
}

std::string tomlBlock(std::string_view table, std::string_view name,
                      const std::vector<jsonc::Field>& members, std::string_view eol) {
  std::string out = "[" + std::string(table) + "." + tomlKey(name) + "]" + std::string(eol);
  for (const auto& f : members) {
    out += f.Key + " = ";
    if (f.Val.kind == jsonc::Value::Kind::kBool) {
      out += f.Val.flag ? "true" : "false";
    } else {
      out += tomlString(f.Val.text);
    }
    out += eol;
  }
  return out;
}

Result<connectEdit> editForConnect(std::string_view text, const Target& t, const inspection& in,
                                   const Options& o) {
  const std::vector<jsonc::Field> wanted = desiredEntry(t, in.entry, o);
  connectEdit edit;
  if (t.format == ConfigFormat::kTOML) {
    const std::string eol = lineEnding(text);
    const std::string& key = t.container.front();
    std::string rest(text);
    if (in.present) {
      auto removed = tomledit::RemoveTable(text, {key, std::string(kServerName)});
      if (!removed.removed) {
        return errors::Errorf(
            "the existing wispen-managed entry is not a [{}.{}] table, so Wispen cannot replace "
            "it; remove it by hand",
            key, kServerName);
      }
      rest = endWithNewline(removed.text, eol);
    }
    const std::string block = tomlBlock(key, kServerName, wanted, eol);
    const std::string kept = trimRight(rest);
    edit.text = kept.empty() ? block : kept + eol + eol + block;
    return edit;
  }
  std::string doc(text);
  if (blank(doc) && !t.skeleton.empty()) doc = jsonc::NewDocument(t.skeleton, doc);
  if (in.present) {
    auto removed = jsonc::RemoveMember(doc, t.container, kServerName, 0);
    if (!removed) return removed.error();
    doc = std::move(*removed);
  }
  auto inserted = jsonc::InsertMember(doc, t.container, kServerName, jsonc::Ordered(wanted));
  if (!inserted) return inserted.error();
  doc = std::move(inserted->text);
  edit.created = inserted->created;
  if (t.vscodeInputs) {
    if (in.hasInput) {
      auto removed = jsonc::RemoveElements(doc, {}, "inputs", isWispenInput, false);
      if (!removed) return removed.error();
      doc = std::move(*removed);
    }
    if (!o.TokenEnv.empty()) {
      auto appended = jsonc::AppendElement(doc, {}, "inputs", vscodeInput());
      if (!appended) return appended.error();
      doc = std::move(appended->text);
      edit.createdInputs = appended->created;
    }
  }
  edit.text = std::move(doc);
  return edit;
}

errors::Status verifyConnect(std::string_view before, std::string_view after, const Target& t,
                             const Options& o) {
  if (t.strictJSON && !json::Parse(after)) {
    return errors::Errorf("Wispen's edit would not be plain JSON, which {} requires",
                          t.DisplayName);
  }
  auto trees = parseBoth(before, after, t);
  if (!trees) return trees.error();
  json::Value expected = std::move(trees->first);
  const std::vector<std::string> path = treePath(t);
  json::Value existing = json::Value::Object();
  const json::Value servers = dig(expected, path);
  if (const json::Value* e = servers.Find(kServerName); e != nullptr && e->is_object()) {
    existing = *e;
  }
  if (blank(before)) {
    for (const auto& f : t.skeleton) {
      expected.Set(f.Key, normalizeValue(jsonc::Normalize(f.Val)));
    }
  }
  setPath(expected, path, kServerName, normalizedFields(desiredEntry(t, existing, o)));
  if (t.vscodeInputs) {
    dropWispenInputs(expected);
    if (!o.TokenEnv.empty()) {
      json::Value* inputs = expected.Find("inputs");
      if (inputs == nullptr || !inputs->is_array()) {
        expected.Set("inputs", json::Value::Array());
        inputs = expected.Find("inputs");
      }
      inputs->Append(normalizeValue(jsonc::Normalize(vscodeInput())));
    }
  }
  if (normalizeValue(expected) != normalizeValue(trees->second)) {
    return Error("Wispen's edit would have changed more than its own wispen-managed entry");
  }
  return {};
}

namespace {

errors::Status restoreMember(const std::string& path, const std::string& entry_json,
                             const Target& t) {
  auto in = inspect(path, t);
  if (!in) return in.error();
  if (in->present) return errors::Errorf("{} already holds a {} entry", path, kServerName);
  auto inserted = jsonc::InsertMember(in->file.data, t.container, kServerName, jsonc::Raw(entry_json));
  if (!inserted) return inserted.error();
  auto trees = parseBoth(in->file.data, inserted->text, t);
  if (!trees) return trees.error();
  auto kept = json::Parse(entry_json);
  if (!kept) return kept.error();
  setPath(trees->first, t.container, kServerName, std::move(*kept));
  if (normalizeValue(trees->first) != normalizeValue(trees->second)) {
    return Error("the restore would have changed more than the entry");
  }
  return in->file.write(inserted->text);
}

std::string trimmedOutput(const std::string& out) { return std::string(sys::TrimSpace(out)); }

Result<Record> applyCLI(const context::Context& ctx, const Options& o, const Item& item,
                        const inspection& in, Record rec) {
  const Target& t = *item.target;
  rec.Method = t.cli + "-cli";
  auto backup = in.file.backup(o.now());
  if (!backup) return errors::Wrap(backup.error(), "could not back up {}", item.Path);
  rec.Backup = *backup;
  std::optional<std::string> kept;
  if (in.present) {
    kept = jsonc::RawMember(in.file.data, t.container, kServerName);
    RunOutput r = o.run(ctx, item.cliPath, {"mcp", "remove", std::string(kServerName), "--scope", "user"});
    if (r.err) {
      return errors::Errorf("`{} mcp remove` failed: {}: {}", t.cli, *r.err, trimmedOutput(r.output));
    }
  }
  auto rollback = [&](Error failure) -> Error {
    if (!kept) return failure;
    if (auto st = restoreMember(item.Path, *kept, t); !st) {
      return errors::Errorf("{}; putting back the previous {} entry also failed ({}); it is in the "
                            "backup {}",
                            failure, kServerName, st.error(), rec.Backup);
    }
    return errors::Errorf("{}; the previous {} entry was put back", failure, kServerName);
  };
  std::vector<std::string> args{"mcp", "add", "--transport", "http", "--scope", "user",
                                std::string(kServerName), o.URL};
  if (!o.TokenEnv.empty()) {
    args.push_back("--header");
    args.push_back("Authorization: Bearer ${" + o.TokenEnv + "}");
  }
  RunOutput r = o.run(ctx, item.cliPath, args);
  if (r.err) {
    return rollback(
        errors::Errorf("`{} mcp add` failed: {}: {}", t.cli, *r.err, trimmedOutput(r.output)));
  }
  auto after = inspect(item.Path, t);
  if (!after) return rollback(after.error());
  if (after->present &&
      normalizeValue(after->entry) == normalizedFields(t.entry(o.URL, o.TokenEnv))) {
    return rec;
  }
  return rollback(errors::Errorf("`{} mcp add` ran, but {} does not hold the expected {} entry",
                                 t.cli, item.Path, kServerName));
}

Result<Record> applyOne(const context::Context& ctx, const Manifest& m, const Options& o,
                        const Item& item) {
  const Target& t = *item.target;
  auto in = inspect(item.Path, t);
  if (!in) return in.error();
  Record rec;
  rec.Harness = t.Name;
  rec.Path = item.Path;
  rec.ServerName = std::string(kServerName);
  rec.URL = o.URL;
  rec.Auth = o.auth();
  rec.TokenEnv = o.TokenEnv;
  rec.Method = "file";
  rec.WrittenAt = formatTime(o.now());
  const Record* old = find(m, t.Name, item.Path);
  if (!item.cliPath.empty()) return applyCLI(ctx, o, item, *in, std::move(rec));
  const std::string& before = in->file.data;
  auto edit = editForConnect(before, t, *in, o);
  if (!edit) return errors::Wrap(edit.error(), "could not edit {}", item.Path);
  if (auto st = verifyConnect(before, edit->text, t, o); !st) {
    return errors::Errorf("{}: {}; the file was left unchanged", item.Path, st.error());
  }
  const std::string current = digest(before);
  if (old != nullptr && item.action == kUpdate && current == old->AfterSHA256) {
    rec.CreatedFile = old->CreatedFile;
    rec.CreatedParents = old->CreatedParents;
    rec.CreatedInputs = old->CreatedInputs;
    rec.Backup = old->Backup;
    rec.BeforeSHA256 = old->BeforeSHA256;
    if (o.TokenEnv.empty()) rec.CreatedInputs = false;
    if (edit->createdInputs) rec.CreatedInputs = true;
  } else {
    auto backup = in->file.backup(o.now());
    if (!backup) return errors::Wrap(backup.error(), "could not back up {}", item.Path);
    rec.Backup = *backup;
    rec.BeforeSHA256 = current;
    rec.CreatedFile = !in->file.exists;
    rec.CreatedParents = edit->created;
    rec.CreatedInputs = edit->createdInputs;
    if (old != nullptr && item.action == kUpdate) {
      rec.CreatedParents = std::max<int64_t>(rec.CreatedParents, old->CreatedParents);
      rec.CreatedInputs = edit->createdInputs || (old->CreatedInputs && !o.TokenEnv.empty());
      rec.BeforeSHA256.clear();
    }
  }
  // Claude Code rewrites its state file while it runs: the write is abandoned
  // when the file changed since it was read, so its own update is not lost.
  std::optional<std::string> expect;
  if (in->file.exists) expect = before;
  const bool guard = t.guardedWrite;
  if (auto st = in->file.write(edit->text, guard ? &expect : nullptr); !st) {
    if (errors::Is(st.error(), ErrChanged)) return st.error();
    return errors::Wrap(st.error(), "could not write {}", item.Path);
  }
  rec.AfterSHA256 = digest(edit->text);
  return rec;
}

}  // namespace

}  // namespace detail

Result<std::vector<Item>> Apply(const context::Context& ctx, std::vector<Item> items,
                                const Options& options) {
  auto m = detail::loadManifest(options.Home);
  if (!m) return m.error();
  for (auto& item : items) {
    if (!item.Writes()) continue;
    auto rec = detail::applyOne(ctx, *m, options, item);
    if (!rec) {
      item.Err = rec.error();
      continue;
    }
    detail::put(*m, *rec);
    auto st = detail::updateManifest(options.Home,
                                     [&](Manifest& latest) { detail::put(latest, *rec); });
    if (!st) {
      item.Err = errors::Errorf(
          "the entry was written, but the record of it could not be saved ({}); `wispen mcp "
          "disconnect` will not remove it",
          st.error());
    }
  }
  return items;
}

}  // namespace wispen::mcpconnect
