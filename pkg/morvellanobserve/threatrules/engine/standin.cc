#include "pkg/morvellanobserve/threatrules/engine/standin.h"

namespace wispen::morvellanobserve::threatrules {

namespace {

using K = HostType::Kind;

MemberDecl M(std::string name, std::string json, HostType type, std::string cel = "",
             std::string spec = "") {
  MemberDecl m;
  m.name = std::move(name);
  m.json = std::move(json);
  if (!cel.empty()) m.cel = std::move(cel);
  m.spec = std::move(spec);
  m.type = std::move(type);
  return m;
}

HostType S() { return HostType::Of(K::kString); }
HostType Ref(std::string_view name) { return HostType::Pointer(HostType::Record(StandInKey(name))); }

}  // namespace

std::string StandInKey(std::string_view name) {
  return std::string(kStandInPackage) + "." + std::string(name);
}

Schema StandInEventSchema() {
  Schema s;
  s.root = StandInKey("Event");
  auto add = [&](std::string name, std::vector<MemberDecl> members) {
    s.types.push_back(RecordType{std::string(kStandInPackage), std::move(name), std::move(members)});
  };
  add("Event", {
                   M("Timestamp", "timestamp", S()),
                   M("Sequence", "sequence,omitempty", HostType::Of(K::kUint)),
                   M("Event", "event", HostType::Record(StandInKey("EventInfo"))),
                   M("Severity", "severity,omitempty", HostType::Of(K::kNamedString)),
                   M("Session", "session,omitempty", Ref("Session")),
                   M("Prompt", "prompt,omitempty", Ref("Prompt")),
                   M("Command", "command,omitempty", Ref("Command")),
                   M("File", "file,omitempty", Ref("File")),
                   M("Tool", "tool,omitempty", Ref("Tool")),
                   M("GenAI", "gen_ai,omitempty", Ref("GenAI")),
                   M("Content", "content,omitempty", Ref("Content")),
                   M("Labels", "labels,omitempty", HostType::Map(S(), S())),
               });
  add("EventInfo", {M("ID", "id", S()), M("Action", "action", S())});
  add("Session", {M("ID", "id", S())});
  add("Prompt", {M("Text", "text,omitempty", S())});
  add("File", {M("Path", "path", S())});
  add("Command",
      {
          M("Command", "command", S()),
          M("Output", "output,omitempty", S()),
          M("ExitCode", "exit_code,omitempty", HostType::Pointer(HostType::Of(K::kInt))),
          M("ParsedCommands", "-",
            HostType::List(HostType::Record(StandInKey("ParsedCommand"))), "parsed_commands",
            "v1.2"),
          M("ParsedIncomplete", "-", HostType::Of(K::kBool), "parsed_incomplete", "v2.0"),
      });
  add("ParsedCommand", {M("Name", "name", S()), M("Args", "args", HostType::List(S()))});
  {
    MemberDecl cache = M("cache", "", HostType::Of(K::kString));
    cache.json.reset();
    cache.exported = false;
    add("Tool", {M("Name", "name", S()), M("Path", "path,omitempty", S()),
                 M("Argument", "argument,omitempty", S(), "-"), cache,
                 M("Callback", "callback", HostType::Of(K::kUnsupported))});
  }
  add("GenAI", {
                   M("SystemInstructions", "system_instructions,omitempty",
                     HostType::Of(K::kUntyped)),
                   M("SystemInstructionsText", "-", S(), "system_instructions_text"),
               });
  add("Content", {
                     M("Retention", "retention,omitempty", S()),
                     M("Included", "included,omitempty", HostType::Of(K::kBool)),
                     M("Excerpts", "excerpts,omitempty",
                       HostType::List(HostType::Record(StandInKey("ContentExcerpt"))), "", "v2.1"),
                 });
  add("ContentExcerpt", {M("Field", "field", S()), M("Offset", "offset", HostType::Of(K::kInt)),
                         M("Text", "text", S()), M("Folded", "folded", HostType::Of(K::kBool))});
  return s;
}

StandInRecord::StandInRecord(const Schema& schema, std::string_view type_name)
    : key_(StandInKey(type_name)), type_(schema.Find(key_)) {
  if (type_) members_.resize(type_->members.size());
}

StandInRecord& StandInRecord::Set(std::string_view name, HostValue value) {
  if (!type_) return *this;
  for (size_t i = 0; i < type_->members.size(); ++i) {
    const MemberDecl& m = type_->members[i];
    if (CelFieldName(m) == name || m.name == name) {
      members_[i] = std::move(value);
      break;
    }
  }
  return *this;
}

StandInRecord& StandInRecord::Set(std::string_view name, std::shared_ptr<const HostRecord> record) {
  return Set(name, HostValue::Record(std::move(record)));
}

const HostValue& StandInRecord::Member(size_t index) const {
  static const HostValue kAbsent;
  reads_.fetch_add(1, std::memory_order_relaxed);
  if (index >= members_.size()) return kAbsent;
  return members_[index];
}

}  // namespace wispen::morvellanobserve::threatrules
