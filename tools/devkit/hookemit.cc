// devkit subcommands of the hook handler core:
//   `hooks emit --platform P [--session ID] [--log PATH] [--config PATH]`
//     records stdin's {"action","category","severity","message","fidelity",
//     "payload","fields"} through the handler's common emit step;
//   `hooks diff KIND` prints the edit diff of stdin's arguments.
#include <istream>
#include <ostream>
#include <span>
#include <string>

#include "internal/hookhandler/diff/diff.h"
#include "internal/hookhandler/fields.h"
#include "internal/hookhandler/hookhandler.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

namespace {

namespace hh = wispen::hookhandler;

std::string TextOf(const json::Value& o, std::string_view key) {
  const json::Value* v = o.Find(key);
  return v != nullptr && v->is_string() ? v->text() : std::string();
}

const json::Value& MemberOr(const json::Value& o, std::string_view key) {
  static const auto* null = new json::Value();
  const json::Value* v = o.Find(key);
  return v == nullptr ? *null : *v;
}

}  // namespace

Status RunHooksEmit(std::span<const std::string> args, std::istream& in, std::ostream&) {
  const char* usage =
      "usage: hooks emit --platform P [--session ID] [--log PATH] [--config PATH]";
  std::string platform(runtimes::catalog::Platform(runtimes::catalog::Runtime::kClaudeCode));
  std::string session, log, config;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string* target = a == "--platform"  ? &platform
                          : a == "--session" ? &session
                          : a == "--log"     ? &log
                          : a == "--config"  ? &config
                                             : nullptr;
    if (target == nullptr || i + 1 >= args.size()) {
      return errors::Errorf("unknown or incomplete argument {}; {}", a, usage);
    }
    *target = args[++i];
  }
  auto input = json::Parse(ReadAll(in));
  if (!input || !input->is_object()) return errors::Errorf("standard input is not a JSON object; {}", usage);
  for (std::string_view key : {"action", "category", "severity", "message", "fidelity"}) {
    const json::Value* v = input->Find(key);
    if (v != nullptr && !v->is_null() && !v->is_string()) {
      return errors::Errorf("\"{}\" is not a text", key);
    }
  }
  for (std::string_view key : {"payload", "fields"}) {
    const json::Value* v = input->Find(key);
    if (v != nullptr && !v->is_null() && !v->is_object()) {
      return errors::Errorf("\"{}\" is not an object", key);
    }
  }
  bool any = false;
  if (auto v = std::string(sys::TrimSpace(log)); !v.empty()) {
    sys::Setenv("WISPEN_ENDPOINT_LOG", v);
    any = true;
  }
  if (auto v = std::string(sys::TrimSpace(config)); !v.empty()) {
    sys::Setenv("WISPEN_ENDPOINT_CONFIG", v);
    any = true;
  }
  if (any && sys::GetenvOr("WISPEN_ENDPOINT_MODE").empty()) sys::Setenv("WISPEN_ENDPOINT_MODE", "1");
  hh::RunState& run = hh::Run();
  run.platform = platform;
  run.requested_platform = platform;
  run.command = "emit";
  const json::Value payload =
      MemberOr(*input, "payload").is_object() ? MemberOr(*input, "payload") : json::Value::Object();
  // As every handler does, the fields start from the session's own section;
  // the given fields are merged over it section by section.
  json::Value fields = hh::sessionFieldsForPlatform(payload, session, platform);
  if (const json::Value& given = MemberOr(*input, "fields"); given.is_object()) {
    for (const json::Member& m : given.members()) {
      json::Value* have = fields.Find(m.key);
      if (have != nullptr && have->is_object() && m.value.is_object()) {
        for (const json::Member& inner : m.value.members()) have->Set(inner.key, inner.value);
      } else {
        fields.Set(m.key, m.value);
      }
    }
  }
  auto logger = hh::NewHookLogger("emit", platform, session);
  hh::EmitHookEventWithFidelity(logger, TextOf(*input, "action"), TextOf(*input, "category"),
                                TextOf(*input, "severity"), TextOf(*input, "message"),
                                TextOf(*input, "fidelity"), payload, std::move(fields));
  return {};
}

Status RunHooksDiff(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  const char* usage = "usage: hooks diff (tool|cursor|editor|fragments|content) < arguments";
  if (args.size() != 1) return errors::New(usage);
  auto input = json::Parse(ReadAll(in));
  if (!input || !input->is_object()) return errors::Errorf("standard input is not a JSON object; {}", usage);
  const std::string& kind = args[0];
  const json::Value& o = *input;
  std::string diff;
  if (kind == "tool") {
    diff = hh::diff::FromToolResponse(TextOf(o, "tool"), MemberOr(o, "input"),
                                      MemberOr(o, "response"));
  } else if (kind == runtimes::catalog::Platform(runtimes::catalog::Runtime::kCursor)) {
    diff = hh::diff::FromCursorEdits(TextOf(o, "path"), MemberOr(o, "edits"));
  } else if (kind == "editor") {
    diff = hh::diff::FromEditorCommandWrite(TextOf(o, "command"), TextOf(o, "tool"),
                                            MemberOr(o, "input"), MemberOr(o, "response"));
  } else if (kind == "fragments") {
    diff = hh::diff::FromEditFragments(TextOf(o, "path"), TextOf(o, "old"), TextOf(o, "new"));
  } else if (kind == "content") {
    diff = hh::diff::FromContentChange(TextOf(o, "path"), TextOf(o, "old"), TextOf(o, "new"));
  } else {
    return errors::Errorf("unknown diff kind \"{}\"; {}", kind, usage);
  }
  out << diff;
  return {};
}

}  // namespace wispen::devkit
