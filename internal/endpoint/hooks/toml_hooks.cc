// Hooks as [[hooks]] blocks of a TOML file: own blocks appended as text
// under a marker line and stripped again line by line; both the old and the
// new text are decoded before a write, so only own entries change. What
// differs between the runtimes that read such a file is their
// tomlHookFamily (their install folders define it).
#include <algorithm>

#include "internal/endpoint/hooks/text_runtimes.h"
#include "internal/endpoint/hooks/text_runtimes_detail.h"
#include "internal/foreignfile/foreignfile.h"
#include "internal/tomledit/tomledit.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "lib/toml/toml.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;

namespace detail {

namespace {

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(pos));
      return out;
    }
    out.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

std::string_view TrimEnd(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool BlankLine(std::string_view s) { return sys::TrimSpace(s).empty(); }
bool CommentLine(std::string_view s) {
  std::string_view t = sys::TrimSpace(s);
  return !t.empty() && t[0] == '#';
}

std::string Prefix(const tomlHookFamily& f, const std::string& program, const std::string& log,
                   const std::string& config) {
  return commandPrefix(ShellCommandForm(CommandForm::kWindowsCmd), f.platform, program, log,
                       config);
}

bool IsOwn(const tomlHookFamily& f, const tomlHookEntry& e) {
  return morvellanobserve::hookcmd::IsEndpointHook(e.Command, f.platform);
}

std::string Unquote(std::string_view value) {
  auto doc = toml::Decode("v =" + std::string(value) + "\n");
  if (doc) {
    const json::Value* v = doc->Find("v");
    if (v != nullptr && v->is_string()) return v->text();
  }
  return std::string(sys::TrimSpace(value));
}

int64_t Atoi(std::string_view value) {
  auto doc = toml::Decode("v = " + std::string(sys::TrimSpace(value)) + "\n");
  int64_t n = 0;
  if (doc) {
    const json::Value* v = doc->Find("v");
    if (v != nullptr && toml::AsInteger(*v, n)) return n;
  }
  return 0;
}

Result<std::string> ReadText(const fs::path& path) {
  auto bytes = foreignfile::Read(path);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) return std::string();
    return bytes.error();
  }
  return std::move(*bytes);
}

Result<json::Value> Parse(const tomlHookFamily& f, const fs::path& path, std::string_view text) {
  if (BlankLine(text)) return json::Value::Object();
  auto data = toml::Decode(text);
  if (data) return std::move(*data);
  return errors::Errorf(
      "{} is not valid TOML ({}). {}, so Wispen will not write into one -- fix the file and run "
      "the install again",
      path.string(), data.error().Message(), f.unparsable);
}

Status Appendable(const tomlHookFamily& f, const fs::path& path, std::string_view text,
                  const json::Value& data) {
  if (data.Find("hooks") == nullptr || tomlCountHookHeaders(text) > 0) return {};
  return errors::Errorf(
      "{} defines `hooks` as an inline array, and TOML does not allow [[hooks]] entries to be "
      "added after one -- appending would leave {}. Rewrite the existing hooks as [[hooks]] "
      "blocks and run the install again",
      path.string(), f.refused_file);
}

Status WriteText(const fs::path& path, std::string_view text) {
  if (auto st = sys::MkdirAll(path.parent_path(), 0700); !st) return st.error();
  return foreignfile::Write(path, text, 0600);
}

std::vector<tomlHookEntry> KeptEntries(const tomlHookFamily& f, const json::Value& data) {
  std::vector<tomlHookEntry> out;
  for (tomlHookEntry& e : tomlHookEntries(f, data)) {
    if (!IsOwn(f, e)) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

bool tomlHookHeader(std::string_view line) {
  tomledit::HeaderLine h = tomledit::Header(line);
  return h.ok && h.array && h.path.size() == 1 && h.path[0] == "hooks";
}

int tomlCountHookHeaders(std::string_view text) {
  int n = 0;
  for (const std::string& line : SplitLines(text)) n += tomlHookHeader(line) ? 1 : 0;
  return n;
}

tomlHookEntry tomlEntryFromBlock(const tomlHookFamily& f, const std::vector<std::string>& lines) {
  tomlHookEntry e;
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t eq = lines[i].find('=');
    if (eq == std::string::npos) continue;
    const std::string_view key = sys::TrimSpace(std::string_view(lines[i]).substr(0, eq));
    const std::string_view value = std::string_view(lines[i]).substr(eq + 1);
    if (key == "command") {
      e.Command = Unquote(value);
    } else if (key == "timeout") {
      e.Timeout = Atoi(value);
    } else if (key == f.event_key) {
      e.Event = Unquote(value);
    } else if (key == f.matcher_key) {
      e.Matcher = Unquote(value);
    }
  }
  return e;
}

std::vector<tomlHookEntry> tomlHookEntries(const tomlHookFamily& f, const json::Value& data) {
  std::vector<tomlHookEntry> out;
  const json::Value* hooks = data.Find("hooks");
  if (hooks == nullptr || !hooks->is_array()) return out;
  auto text = [](const json::Value& t, std::string_view key) {
    const json::Value* v = t.Find(key);
    return v != nullptr && v->is_string() ? v->text() : std::string();
  };
  for (const json::Value& el : hooks->items()) {
    tomlHookEntry e;
    if (el.is_object()) {
      e.Event = text(el, f.event_key);
      e.Matcher = text(el, f.matcher_key);
      e.Command = text(el, "command");
      if (const json::Value* t = el.Find("timeout")) {
        int64_t n = 0;
        if (toml::AsInteger(*t, n)) e.Timeout = n;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

stripped stripTomlHooks(const tomlHookFamily& f, std::string_view text) {
  const std::vector<std::string> lines = SplitLines(text);
  std::vector<std::string_view> kept;
  stripped out;
  size_t i = 0;
  while (i < lines.size()) {
    if (!tomlHookHeader(lines[i])) {
      kept.push_back(lines[i]);
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < lines.size() && !tomledit::Header(lines[j]).ok) ++j;
    const std::vector<std::string> block(lines.begin() + static_cast<ptrdiff_t>(i),
                                         lines.begin() + static_cast<ptrdiff_t>(j));
    tomlHookEntry entry = tomlEntryFromBlock(f, block);
    if (!IsOwn(f, entry)) {
      for (size_t k = i; k < j; ++k) kept.push_back(lines[k]);
      out.foreign.push_back(std::move(entry));
    } else {
      while (!kept.empty() && sys::TrimSpace(kept.back()) == f.marker) kept.pop_back();
      while (!kept.empty() && BlankLine(kept.back())) kept.pop_back();
      if (f.keep_notes_after_own_block) {
        size_t last = 0;
        for (size_t k = 0; k < block.size(); ++k) {
          if (!BlankLine(block[k]) && !CommentLine(block[k])) last = k;
        }
        for (size_t k = last + 1; k < block.size(); ++k) kept.push_back(lines[i + k]);
      }
    }
    i = j;
  }
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out.text.push_back('\n');
    out.text.append(kept[k]);
  }
  return out;
}

Result<std::string> tomlBlock(const tomlHookFamily& f, const std::string& program,
                              const std::string& log_path, const std::string& config_path,
                              std::string_view le) {
  const std::string prefix = Prefix(f, program, log_path, config_path);
  std::string out = f.marker + std::string(le);
  auto line = [&](std::string_view key, std::string_view value) -> Status {
    auto r = toml::RenderString(value);
    if (!r) return r.error();
    out += std::string(key) + " = " + *r + std::string(le);
    return {};
  };
  bool first = true;
  for (const tomlHookEntry& e : f.entries(prefix)) {
    if (!first) out += le;
    first = false;
    out += "[[hooks]]" + std::string(le);
    if (!e.Matcher.empty()) {
      if (auto st = line(f.matcher_key, e.Matcher); !st) return st.error();
    }
    if (auto st = line(f.event_key, e.Event); !st) return st.error();
    if (auto st = line("command", e.Command); !st) return st.error();
    out += "timeout = " + std::to_string(e.Timeout) + std::string(le);
  }
  return out;
}

std::vector<tomlHookEntry> tomlExpectedEntries(const tomlHookFamily& f, const std::string& program,
                                               const std::string& log_path,
                                               const std::string& config_path) {
  return f.entries(Prefix(f, program, log_path, config_path));
}

Status verifyTomlRewrite(const tomlHookFamily& f, const fs::path& path, std::string_view old_text,
                         std::string_view new_text, const std::vector<tomlHookEntry>& expected) {
  auto old_data = Parse(f, path, old_text);
  if (!old_data) return old_data.error();
  return verifyTomlRewriteOf(f, path, *old_data, new_text, expected);
}

Status verifyTomlRewriteOf(const tomlHookFamily& f, const fs::path& path,
                           const json::Value& old_decoded, std::string_view new_text,
                           const std::vector<tomlHookEntry>& expected) {
  const json::Value* old_data = &old_decoded;
  json::Value new_data = json::Value::Object();
  if (!BlankLine(new_text)) {
    auto decoded = toml::Decode(new_text);
    if (!decoded) {
      return errors::Errorf(
          "Wispen's edit to {} would not parse as TOML ({}); the file was left unchanged",
          path.string(), decoded.error().Message());
    }
    new_data = std::move(*decoded);
  }
  for (const json::Member& m : old_data->members()) {
    if (m.key == "hooks") continue;
    const json::Value* now = new_data.Find(m.key);
    if (now == nullptr || !(*now == m.value)) {
      return errors::Errorf(
          "Wispen's edit to {} would have changed {}, which it does not own; the file was left "
          "unchanged",
          path.string(), textquote::Quote(m.key));
    }
  }
  for (const json::Member& m : new_data.members()) {
    if (m.key == "hooks") continue;
    if (old_data->Find(m.key) == nullptr) {
      return errors::Errorf(
          "Wispen's edit to {} would have added {}, which it does not own; the file was left "
          "unchanged",
          path.string(), textquote::Quote(m.key));
    }
  }
  const std::vector<tomlHookEntry> found = tomlHookEntries(f, new_data);
  if (!(found.empty() && expected.empty()) && found != expected) {
    return errors::Errorf(
        "Wispen's edit to {} would have left {} hook entries rather than {}; the file was left "
        "unchanged",
        path.string(), found.size(), expected.size());
  }
  return {};
}

Status installTomlHooks(const tomlHookFamily& f, const fs::path& path, const std::string& program,
                        const std::string& log_path, const std::string& config_path) {
  auto text = ReadText(path);
  if (!text) return text.error();
  auto data = Parse(f, path, *text);
  if (!data) return data.error();
  if (auto st = Appendable(f, path, *text, *data); !st) return st;
  const std::string le = tomledit::LineEnding(*text, kTomlFallbackLineEnding);
  stripped s = stripTomlHooks(f, *text);
  auto block = tomlBlock(f, program, log_path, config_path, le);
  if (!block) return block.error();
  const std::string_view trimmed = TrimEnd(s.text);
  std::string next = trimmed.empty() ? *block : std::string(trimmed) + le + le + *block;
  next = std::string(TrimEnd(next)) + le;
  std::vector<tomlHookEntry> expected = f.kept_from_decoded ? KeptEntries(f, *data) : std::move(s.foreign);
  for (tomlHookEntry& e : tomlExpectedEntries(f, program, log_path, config_path)) {
    expected.push_back(std::move(e));
  }
  if (auto st = verifyTomlRewriteOf(f, path, *data, next, expected); !st) return st;
  return WriteText(path, next);
}

Result<bool> removeTomlHooks(const tomlHookFamily& f, const fs::path& path) {
  auto text = ReadText(path);
  if (!text) return text.error();
  if (text->empty()) return false;
  auto data = Parse(f, path, *text);
  if (!data) return false;
  bool any_own = false;
  for (const tomlHookEntry& e : tomlHookEntries(f, *data)) any_own = any_own || IsOwn(f, e);
  if (!any_own) return false;
  const std::string le = tomledit::LineEnding(*text, kTomlFallbackLineEnding);
  stripped s = stripTomlHooks(f, *text);
  const std::string_view trimmed = TrimEnd(s.text);
  const std::string next = trimmed.empty() ? std::string() : std::string(trimmed) + le;
  const std::vector<tomlHookEntry> expected = f.kept_from_decoded ? KeptEntries(f, *data) : s.foreign;
  if (auto st = verifyTomlRewriteOf(f, path, *data, next, expected); !st) return st.error();
  if (auto st = WriteText(path, next); !st) return st.error();
  return true;
}

bool isTomlInstalledAt(const tomlHookFamily& f, const fs::path& path) {
  auto text = foreignfile::Read(path);
  if (!text || text->empty()) return false;
  auto data = Parse(f, path, *text);
  if (!data) return false;
  for (const tomlHookEntry& e : tomlHookEntries(f, *data)) {
    if (IsOwn(f, e)) return true;
  }
  return false;
}

}  // namespace detail

Result<fs::path> userOnlyConfigDir(const Level& level, const char* env, std::string_view fallback,
                                   std::string_view project_refusal) {
  if (level == kLevelProject) return errors::New(std::string(project_refusal));
  if (!level.empty() && level != kLevelUser) return UnknownLevelError(level);
  std::string dir(sys::TrimSpace(sys::GetenvOr(env)));
  if (!dir.empty()) return fs::path(dir);
  auto home = UserHomeDir();
  if (!home) return home.error();
  return fs::path(*home) / fallback;
}

const runtimeHooks* newTomlRuntime(const detail::tomlHookFamily& f,
                                   Result<fs::path> (*settings)(const Level&)) {
  return new runtimeHooks{
      f.displayName, settings,
      [&f](const fs::path& path, const fs::path& program, const std::string& log,
           const fs::path& config) {
        return detail::installTomlHooks(f, path, program.string(), log, config.string());
      },
      [&f](const fs::path& path) { return detail::removeTomlHooks(f, path); },
      [&f](const fs::path& path) { return detail::isTomlInstalledAt(f, path); }};
}

}  // namespace wispen::endpoint::hooks
