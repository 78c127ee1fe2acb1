#include "internal/feedback/feedback.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "lib/crypto/crypto.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "lib/unicode/unicode.h"
#include "pkg/morvellanobserve/redact/redact.h"

namespace wispen::feedback {

namespace {

struct KindFields {
  std::string kind;
  std::vector<Field> fields;
};

const std::vector<KindFields>& Table() {
  static const std::vector<KindFields> table = {
      {"bug",
       {{"summary", "Summary", "One line naming the defect.", true, 200, true},
        {"trying", "What I was trying to do", "The task and the Wispen command or feature in use.",
         true, 4000, false},
        {"expected", "What I expected", "What should have happened.", true, 4000, false},
        {"actual", "What happened",
         "What did happen, as observed: output, errors, missing events. No guesses at the cause.",
         true, 4000, false},
        {"context", "Context",
         "Optional. Steps to reproduce, and any theory about the cause, labelled as a theory.",
         false, 8000, false}}},
      {"general",
       {{"feedback", "Feedback", "The feedback, in the person's words where they gave them.", true,
         8000, false},
        {"area", "Area",
         "Optional. The part of Wispen it is about, such as share, dashboard, install or a "
         "runtime.",
         false, 200, true}}},
  };
  return table;
}

const KindFields* FindKind(std::string_view kind) {
  for (const KindFields& k : Table()) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

const Field* FindField(const KindFields& k, std::string_view name) {
  for (const Field& f : k.fields) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

std::string Q(std::string_view s) { return textquote::Quote(s); }

std::string quotedKinds() {
  std::string out;
  for (const KindFields& k : Table()) out += (out.empty() ? "" : " or ") + Q(k.kind);
  return out;
}

std::string fieldList(const std::vector<Field>& fields) {
  std::string out;
  for (const Field& f : fields) out += (out.empty() ? "" : ", ") + Q(f.Name);
  return out;
}

int64_t RuneCount(std::string_view s) {
  int64_t n = 0;
  for (size_t i = 0; i < s.size();) {
    i += static_cast<size_t>(std::max(1, unicode::DecodeRune(s, i).width));
    ++n;
  }
  return n;
}

bool isNameRune(char32_t r) {
  return unicode::IsLetter(r) || unicode::IsDigit(r) || r == '_' || r == '-';
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool homeBoundaries(std::string_view text, size_t start, size_t end) {
  if (start > 0) {
    const unicode::Decoded before = unicode::DecodeLastRune(text, start);
    if (isNameRune(before.rune) || before.rune == '.') return false;
  }
  if (end >= text.size()) return true;
  const char32_t after = unicode::DecodeRune(text, end).rune;
  if (after == '/' || after == '\\') return true;
  if (after == '.') {
    const size_t next = end + 1;
    if (next >= text.size()) return true;
    return !isNameRune(unicode::DecodeRune(text, next).rune);
  }
  return !isNameRune(after);
}

bool EnvironmentValueChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("._-+,:", c) != nullptr;
}

std::string environmentValue(std::string_view v) {
  if (v.size() > 200) return "";
  for (char c : v) {
    if (c == '\0' || !EnvironmentValueChar(c)) return "";
  }
  return std::string(v);
}

std::string Uuid(std::string bytes, uint8_t version) {
  bytes[6] = static_cast<char>((static_cast<uint8_t>(bytes[6]) & 0x0F) | version);
  bytes[8] = static_cast<char>((static_cast<uint8_t>(bytes[8]) & 0x3F) | 0x80);
  const std::string hex = crypto::Hex(reinterpret_cast<const uint8_t*>(bytes.data()), 16);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::string KindOfValue(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      return "null";
    case json::Kind::kBool:
      return "a boolean";
    case json::Kind::kNumber:
      return "a number";
    case json::Kind::kString:
      return "a string";
    case json::Kind::kArray:
      return "an array";
    case json::Kind::kObject:
      return "an object";
  }
  return "a value";
}

}  // namespace

Error DraftError(std::string message) { return Error::FromErrno(0, std::move(message), &ErrDraft); }

const std::vector<std::string>& Kinds() {
  static const std::vector<std::string> kinds = [] {
    std::vector<std::string> out;
    for (const KindFields& k : Table()) out.push_back(k.kind);
    return out;
  }();
  return kinds;
}

Result<std::vector<Field>> Fields(std::string_view kind) {
  const KindFields* k = FindKind(kind);
  if (k == nullptr) {
    std::string names;
    for (const KindFields& t : Table()) names += (names.empty() ? "" : " or ") + t.kind;
    return errors::Errorf("kind must be {}", names);
  }
  return k->fields;
}

bool hidesText(char32_t r) {
  if (r == '\t' || r == '\n') return false;
  if (r == 0xFE0E || r == 0xFE0F) return false;  // judged by what they follow
  return unicode::IsControl(r) || unicode::IsFormat(r) || unicode::IsOtherDefaultIgnorable(r) ||
         unicode::IsVariationSelector(r) || r == 0x2800;
}

int64_t hiddenTextAt(std::string_view text) {
  bool after_symbol = false;
  for (size_t i = 0; i < text.size();) {
    const unicode::Decoded d = unicode::DecodeRune(text, i);
    if (hidesText(d.rune)) return static_cast<int64_t>(i);
    if (d.rune == 0xFE0E || d.rune == 0xFE0F) {
      if (!after_symbol) return static_cast<int64_t>(i);
      after_symbol = false;  // a second selector does not follow a symbol
    } else {
      after_symbol = unicode::IsOtherSymbol(d.rune);
    }
    i += static_cast<size_t>(std::max(1, d.width));
  }
  return -1;
}

Status checkAnswer(const Field& field, std::string_view text) {
  if (sys::TrimSpace(text).empty()) {
    return DraftError(
        fmt::format("{} is empty: leave an answer out instead of sending it blank", Q(field.Name)));
  }
  if (!json::ValidUtf8(text) || text.find('\0') != std::string_view::npos) {
    return DraftError(fmt::format("{} is not valid text", Q(field.Name)));
  }
  if (int64_t at = hiddenTextAt(text); at >= 0) {
    const char32_t r = unicode::DecodeRune(text, static_cast<size_t>(at)).rune;
    return DraftError(
        fmt::format("{} contains the invisible character U+{:04X}, which could hide text from "
                    "the review",
                    Q(field.Name), static_cast<uint32_t>(r)));
  }
  if (field.SingleLine && text.find_first_of("\r\n") != std::string_view::npos) {
    return DraftError(fmt::format("{} must be one line", Q(field.Name)));
  }
  if (const int64_t n = RuneCount(text); n > field.MaxRunes) {
    return DraftError(
        fmt::format("{} is {} characters; the limit is {}", Q(field.Name), n, field.MaxRunes));
  }
  return {};
}

Result<Draft> ParseDraft(std::string_view bytes) {
  json::Reader reader(bytes);
  auto value = reader.Next();
  if (!value) {
    return DraftError(fmt::format("the draft is not a JSON object: {}", value.error().Message()));
  }
  if (value->is_null()) return DraftError("the draft is not a JSON object");
  if (!value->is_object()) {
    return DraftError(
        fmt::format("the draft is not a JSON object: it holds {}", KindOfValue(*value)));
  }
  if (reader.More()) return DraftError("the draft holds more than one JSON value");
  std::map<std::string, const json::Value*> members;
  for (const json::Member& m : value->members()) members[m.key] = &m.value;
  auto kind_it = members.find("kind");
  if (kind_it == members.end()) {
    return DraftError(fmt::format("the draft needs \"kind\": {}", quotedKinds()));
  }
  if (!kind_it->second->is_string()) {
    return DraftError(fmt::format("\"kind\" must be a string: {}", quotedKinds()));
  }
  const std::string kind = kind_it->second->text();
  const KindFields* k = FindKind(kind);
  if (k == nullptr) {
    return DraftError(fmt::format("\"kind\" is {}; it must be {}", Q(kind), quotedKinds()));
  }
  Draft draft;
  draft.Kind = kind;
  for (const auto& [name, v] : members) {
    if (name == "kind") continue;
    const Field* f = FindField(*k, name);
    if (f == nullptr) {
      for (const KindFields& other : Table()) {
        if (&other != k && FindField(other, name) != nullptr) {
          return DraftError(
              fmt::format("{} belongs to a {} report, not a {} report", Q(name), other.kind, kind));
        }
      }
      return DraftError(fmt::format("{} is not an answer of a {} report; it takes {}", Q(name),
                                    kind, fieldList(k->fields)));
    }
    if (!v->is_string()) return DraftError(fmt::format("{} must be a string", Q(name)));
    if (Status st = checkAnswer(*f, v->text()); !st) return st.error();
    draft.Answers[name] = v->text();
  }
  for (const Field& f : k->fields) {
    if (f.Required && !draft.Answers.contains(f.Name)) {
      return DraftError(fmt::format("a {} report needs {}: {}", kind, Q(f.Name), f.Help));
    }
  }
  return draft;
}

std::pair<std::vector<std::string>, bool> homeSpellings(std::string_view home) {
  std::string h(home);
  while (!h.empty() && (h.back() == '/' || h.back() == '\\')) h.pop_back();
  if (h.size() < 2) return {{}, false};
  const bool drive = ((h[0] | 0x20) >= 'a' && (h[0] | 0x20) <= 'z') && h[1] == ':';
  const bool windows = drive || h.find('\\') != std::string::npos;
  if (!windows) return {{h}, false};
  const std::string lower = AsciiLower(h);
  std::string slash = lower;
  std::replace(slash.begin(), slash.end(), '\\', '/');
  std::string doubled;
  for (char c : lower) doubled += c == '\\' ? std::string("\\\\") : std::string(1, c);
  std::vector<std::string> forms = {lower, slash, doubled};
  if (drive) {
    const std::string d(1, lower[0]);
    const std::string rest = slash.substr(2);
    forms.push_back("/" + d + rest);
    forms.push_back("/mnt/" + d + rest);
    forms.push_back("/cygdrive/" + d + rest);
  }
  std::sort(forms.begin(), forms.end());
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  std::stable_sort(forms.begin(), forms.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return {forms, true};
}

std::string scrubHome(std::string_view text, std::string_view home) {
  auto [forms, fold] = homeSpellings(home);
  if (forms.empty()) return std::string(text);
  const std::string lowered = fold ? AsciiLower(text) : std::string();
  const std::string_view hay = fold ? std::string_view(lowered) : text;
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < text.size();) {
    size_t best = 0;
    for (const std::string& f : forms) {
      if (f.size() > best && hay.substr(i, f.size()) == f &&
          homeBoundaries(text, i, i + f.size())) {
        best = f.size();
      }
    }
    if (best > 0) {
      out.append(text.substr(copied, i - copied));
      out += "~";
      i += best;
      copied = i;
      continue;
    }
    i += static_cast<size_t>(std::max(1, unicode::DecodeRune(text, i).width));
  }
  out.append(text.substr(copied));
  return out;
}

std::string cleanAnswer(std::string_view text, std::string_view home) {
  return scrubHome(morvellanobserve::redactString(text), home);
}

std::vector<EnvironmentEntry> Environment::Entries() const {
  std::vector<std::string> harnesses = Harnesses;
  std::sort(harnesses.begin(), harnesses.end());
  std::string joined;
  for (const std::string& h : harnesses) joined += (joined.empty() ? "" : ",") + h;
  const std::pair<std::string_view, std::string_view> values[] = {
      {"arch", Arch},
      {"destination", Destination},
      {"endpoint", Endpoint},
      {"harnesses", joined},
      {"install_method", InstallMethod},
      {"install_mode", InstallMode},
      {"invoking_agent", InvokingAgent},
      {"log_access", LogAccess},
      {"os", OS},
      {"signed_in", SignedIn},
      {"wispen_version", Version},
  };
  std::vector<EnvironmentEntry> out;
  for (const auto& [key, value] : values) {
    std::string v = environmentValue(value);
    if (!v.empty()) out.push_back({std::string(key), std::move(v)});
  }
  return out;
}

Result<Report> Prepare(std::string_view kind, const std::map<std::string, std::string>& answers,
                       std::string_view home, const Environment& env, std::string report_id) {
  auto fields = Fields(kind);
  if (!fields) return fields.error();
  if (report_id.empty()) {
    auto id = NewReportID();
    if (!id) return id.error();
    report_id = std::move(*id);
  }
  Report r;
  r.ReportID = std::move(report_id);
  r.Kind = std::string(kind);
  r.Environment = env.Entries();
  for (const Field& f : *fields) {
    auto it = answers.find(f.Name);
    if (it == answers.end()) continue;
    if (Status st = checkAnswer(f, it->second); !st) return st.error();
    std::string cleaned = cleanAnswer(it->second, home);
    if (const int64_t n = RuneCount(cleaned); n > f.MaxRunes) {
      return DraftError(
          fmt::format("{} is {} characters once secrets are redacted; the limit is {}", Q(f.Name),
                      n, f.MaxRunes));
    }
    r.Answers.push_back({f.Name, f.Label, std::move(cleaned)});
  }
  for (const auto& [name, text] : answers) {
    const bool known =
        std::any_of(fields->begin(), fields->end(), [&](const Field& f) { return f.Name == name; });
    if (!known) {
      return DraftError(fmt::format("{} is not an answer of a {} report", Q(name), kind));
    }
  }
  return r;
}

Result<std::string> NewReportID() {
  auto bytes = crypto::RandomBytes(16);
  if (!bytes) return errors::Wrap(bytes.error(), "make a report id");
  return Uuid(std::move(*bytes), 0x40);
}

std::string ReportIDFor(std::string_view key, const Report& report) {
  std::string stream;
  auto item = [&](std::string_view s) {
    stream += std::to_string(s.size());
    stream += ':';
    stream.append(s);
  };
  item(kSchema);
  item(report.Kind);
  for (const Answer& a : report.Answers) {
    item("answer");
    item(a.Name);
    item(a.Text);
  }
  for (const EnvironmentEntry& e : report.Environment) {
    item("environment");
    item(e.Key);
    item(e.Value);
  }
  item("shared_trace");
  item(report.SharedTrace);
  const crypto::Sha256Digest d = crypto::HmacSha256(key, stream);
  return Uuid(std::string(reinterpret_cast<const char*>(d.data()), 16), 0x50);
}

std::string Report::Wire() const {
  json::Writer w;
  w.BeginObject();
  w.Key("schema");
  w.String(kSchema);
  w.Key("report_id");
  w.String(ReportID);
  w.Key("kind");
  w.String(Kind);
  std::vector<const Answer*> sorted;
  for (const Answer& a : Answers) sorted.push_back(&a);
  std::sort(sorted.begin(), sorted.end(),
            [](const Answer* a, const Answer* b) { return a->Name < b->Name; });
  w.Key("answers");
  w.BeginObject();
  for (const Answer* a : sorted) {
    w.Key(a->Name);
    w.String(a->Text);
  }
  w.EndObject();
  std::vector<const EnvironmentEntry*> env;
  for (const EnvironmentEntry& e : Environment) env.push_back(&e);
  std::sort(env.begin(), env.end(),
            [](const EnvironmentEntry* a, const EnvironmentEntry* b) { return a->Key < b->Key; });
  w.Key("environment");
  w.BeginObject();
  for (const EnvironmentEntry* e : env) {
    w.Key(e->Key);
    w.String(e->Value);
  }
  w.EndObject();
  if (!SharedTrace.empty()) {
    w.Key("shared_trace");
    w.BeginObject();
    w.Key("external_id");
    w.String(SharedTrace);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

std::string Report::Review() const {
  std::string out =
      fmt::format("{} for the Wispen team\n", Kind == "general" ? "Feedback" : "Bug report");
  for (const Answer& a : Answers) {
    out += fmt::format("\n{} ({}):\n", a.Label, a.Name);
    size_t start = 0;
    while (true) {
      const size_t nl = a.Text.find('\n', start);
      out += "  " + a.Text.substr(start, nl == std::string::npos ? std::string::npos : nl - start) +
             "\n";
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  if (!Environment.empty()) {
    out += "\nEnvironment (added by the Wispen CLI):\n";
    for (const EnvironmentEntry& e : Environment) out += fmt::format("  {}: {}\n", e.Key, e.Value);
  }
  if (!SharedTrace.empty()) {
    out += "\nAttached shared trace: " + SharedTrace;
    if (!SharedURL.empty()) out += " (" + SharedURL + ")";
    out += "\n";
  }
  return out;
}

}  // namespace wispen::feedback
