// Decoding of the thread JSON. The root object is walked token by token so
// that each element of `messages` is taken as its exact source bytes (the
// message hash rests on them) and decoded by itself: a large thread is never
// held as one tree of values.
#include <algorithm>

#include "runtimes/zed/store/store.h"
#include "runtimes/zed/store/zedsession_detail.h"
#include "lib/json/mapping.h"
#include "lib/json/tokens.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::zedsession {
namespace {

using json::Kind;
using json::Token;
using json::TokenKind;
using json::Value;

// The nesting bound of lib/json's reader, applied to the whole document.
constexpr int kMaxDepth = json::ParseOptions{}.max_depth;

using detail::Trim;

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Error TypeError(std::string_view what, const Value& got, std::string_view want) {
  return errors::Wrap(Error(json::ErrType), "{}: {} where {} belongs", what,
                      json::KindName(got.kind()), want);
}

// The last member whose key equals `key`, exactly or ignoring ASCII case,
// as a lenient record decoder reads it; null when absent.
const Value* Member(const Value& obj, std::string_view key) {
  const Value* hit = nullptr;
  for (const auto& m : obj.members()) {
    if (m.key == key || json::detail::EqualFoldKey(key, m.key)) hit = &m.value;
  }
  return hit;
}

Status ReadString(const Value& obj, std::string_view key, std::string& out) {
  const Value* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return TypeError(key, *v, "a string");
  out = v->text();
  return {};
}

Status ReadBool(const Value& obj, std::string_view key, bool& out) {
  const Value* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_bool()) return TypeError(key, *v, "a boolean");
  out = v->AsBool();
  return {};
}

Status ReadInt(const Value& obj, std::string_view key, int64_t& out) {
  const Value* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  auto n = v->AsInt64();
  if (!v->is_number() || !n) return TypeError(key, *v, "a 64-bit integer");
  out = *n;
  return {};
}

Status DecodeUsage(const Value& v, TokenUsage& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError("token usage", v, "an object");
  if (auto s = ReadInt(v, "input_tokens", out.input_tokens); !s) return s;
  if (auto s = ReadInt(v, "output_tokens", out.output_tokens); !s) return s;
  if (auto s = ReadInt(v, "cache_creation_input_tokens", out.cache_creation_input_tokens); !s) {
    return s;
  }
  return ReadInt(v, "cache_read_input_tokens", out.cache_read_input_tokens);
}

// The first of `keys` (matched exactly) holding a non-blank string, trimmed.
std::string FirstTrimmedString(const Value& obj, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return "";
  for (std::string_view k : keys) {
    const Value* v = obj.Find(k);
    if (v == nullptr || !v->is_string()) continue;
    std::string t = Trim(v->text());
    if (!t.empty()) return t;
  }
  return "";
}

// True when a mention's reference falls back to the source text of `uri`.
bool NeedsURIText(const Value& uri) {
  if (uri.is_string() || uri.is_null()) return false;
  if (uri.is_object()) return FirstTrimmedString(uri, {"uri", "path", "abs_path", "url"}).empty();
  return true;
}

// Decodes one message value; `need_raw` is set when a mention would need the
// source text of its uri, which only a value read with keep_raw holds.
Status DecodeMessageValue(const Value& v, Message& m, bool& need_raw) {
  if (v.is_null()) return {};
  if (v.is_string()) {
    m.Kind = v.text();
    return {};
  }
  if (!v.is_object() || v.members().empty()) return errors::New("not a message");
  const auto& member = v.members().front();
  m.Kind = member.key;
  const Value& body = member.value;
  if (m.Kind == "User") {
    if (body.is_null()) return {};
    if (!body.is_object()) return TypeError("User", body, "an object");
    UserMessage u;
    if (auto s = ReadString(body, "id", u.ID); !s) return s;
    if (const Value* content = Member(body, "content"); content != nullptr && !content->is_null()) {
      if (!content->is_array()) return TypeError("content", *content, "an array");
      for (const Value& el : content->items()) {
        UserContent c;
        if (!el.is_null()) {
          if (!el.is_object()) return TypeError("user content", el, "an object");
          if (const Value* text = el.Find("Text")) {
            if (!text->is_string() && !text->is_null()) return TypeError("Text", *text, "a string");
            c.Text = text->text();
          } else if (const Value* mention = el.Find("Mention")) {
            if (!mention->is_object() && !mention->is_null()) {
              return TypeError("Mention", *mention, "an object");
            }
            Mention mm;
            if (mention->is_object()) {
              if (auto s = ReadString(*mention, "content", mm.Content); !s) return s;
              if (const Value* uri = Member(*mention, "uri")) {
                mm.URI = *uri;
                if (NeedsURIText(*uri)) {
                  if (!uri->raw().empty()) {
                    mm.URIText = uri->raw();
                  } else {
                    need_raw = true;
                    mm.URIText = json::Encode(*uri);
                  }
                }
              }
            }
            c.Mention = std::move(mm);
          }
        }
        u.Content.push_back(std::move(c));
      }
    }
    m.User = std::move(u);
    return {};
  }
  if (m.Kind == "Agent") {
    if (body.is_null()) return {};
    if (!body.is_object()) return TypeError("Agent", body, "an object");
    AgentMessage a;
    if (const Value* content = Member(body, "content"); content != nullptr && !content->is_null()) {
      if (!content->is_array()) return TypeError("content", *content, "an array");
      for (const Value& el : content->items()) {
        AgentContent c;
        if (!el.is_null()) {
          if (!el.is_object()) return TypeError("agent content", el, "an object");
          if (!el.members().empty()) {
            const auto& part = el.members().front();
            c.Kind = part.key;
            const Value& pv = part.value;
            if (c.Kind == "Text") {
              if (!pv.is_string() && !pv.is_null()) return TypeError("Text", pv, "a string");
              c.Text = pv.text();
            } else if (c.Kind == "Thinking") {
              if (!pv.is_object() && !pv.is_null()) return TypeError("Thinking", pv, "an object");
              if (pv.is_object()) {
                if (auto s = ReadString(pv, "text", c.Thinking); !s) return s;
              }
            } else if (c.Kind == "ToolUse") {
              if (!pv.is_object() && !pv.is_null()) return TypeError("ToolUse", pv, "an object");
              if (pv.is_object()) {
                ToolUse t;
                if (auto s = ReadString(pv, "id", t.ID); !s) return s;
                if (auto s = ReadString(pv, "name", t.Name); !s) return s;
                if (auto s = ReadString(pv, "raw_input", t.RawInput); !s) return s;
                if (const Value* in = Member(pv, "input")) t.Input = *in;
                c.ToolUse = std::move(t);
              }
            }
          }
        }
        a.Content.push_back(std::move(c));
      }
    }
    if (const Value* results = Member(body, "tool_results");
        results != nullptr && !results->is_null()) {
      if (!results->is_object()) return TypeError("tool_results", *results, "an object");
      for (const auto& [id, rv] : results->members()) {
        ToolResult r;
        if (!rv.is_null()) {
          if (!rv.is_object()) return TypeError("tool result", rv, "an object");
          if (auto s = ReadString(rv, "tool_use_id", r.ToolUseID); !s) return s;
          if (auto s = ReadString(rv, "tool_name", r.ToolName); !s) return s;
          if (auto s = ReadBool(rv, "is_error", r.IsError); !s) return s;
          if (const Value* c = Member(rv, "content"); c != nullptr && !c->is_null()) {
            if (c->is_array()) {
              r.Content = c->items();
            } else {
              r.Content.push_back(*c);
            }
          }
          if (const Value* o = Member(rv, "output")) r.Output = *o;
        }
        a.ToolResults[id] = std::move(r);
      }
    }
    m.Agent = std::move(a);
  }
  return {};
}

// A syntax walk over the thread text that hands out the source spans of the
// root's members and of the elements of its `messages` array.
class Walker {
 public:
  explicit Walker(std::string_view text) : text_(text), reader_(text) {}

  Result<Token> Next() { return reader_.Next(); }

  // The end of a value followed by the token at `next_offset`.
  size_t EndBefore(size_t next_offset) const {
    size_t end = std::min(next_offset, text_.size());
    while (end > 0 && IsJSONSpace(text_[end - 1])) --end;
    return end;
  }

  // Checks the value that starts with `first`, nested `depth` levels deep.
  Status Skip(const Token& first, int depth) {
    switch (first.kind) {
      case TokenKind::kString:
      case TokenKind::kNumber:
      case TokenKind::kTrue:
      case TokenKind::kFalse:
      case TokenKind::kNull:
        return {};
      case TokenKind::kBeginObject:
      case TokenKind::kBeginArray:
        break;
      default:
        return Unexpected(first);
    }
    if (depth >= kMaxDepth) {
      return errors::Wrap(Error(json::ErrSyntax), "nesting deeper than {} levels at offset {}",
                          kMaxDepth, first.offset);
    }
    const bool object = first.kind == TokenKind::kBeginObject;
    const TokenKind close = object ? TokenKind::kEndObject : TokenKind::kEndArray;
    auto t = Next();
    if (!t) return t.error();
    if (t->kind == close) return {};
    while (true) {
      if (object) {
        if (t->kind != TokenKind::kString) return Unexpected(*t);
        auto colon = Next();
        if (!colon) return colon.error();
        if (colon->kind != TokenKind::kColon) return Unexpected(*colon);
        t = Next();
        if (!t) return t.error();
      }
      if (auto s = Skip(*t, depth + 1); !s) return s;
      t = Next();
      if (!t) return t.error();
      if (t->kind == close) return {};
      if (t->kind != TokenKind::kComma) return Unexpected(*t);
      t = Next();
      if (!t) return t.error();
    }
  }

  Error Unexpected(const Token& t) const {
    if (t.kind == TokenKind::kEnd) return Error(json::ErrEndOfInput);
    return errors::Wrap(Error(json::ErrSyntax), "unexpected {:?} at offset {}",
                        std::string(text_.substr(t.offset, 1)), t.offset);
  }

  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
  json::TokenReader reader_;
};

Result<Value> ParseSpan(std::string_view span) { return json::Parse(span); }

Status AssignRootMember(Thread& thread, std::string_view key, std::string_view span) {
  auto fold = [&](std::string_view name) { return key == name || json::detail::EqualFoldKey(name, key); };
  const bool version = fold("version"), title = fold("title"), model = fold("model"),
             request = fold("request_token_usage"), cumulative = fold("cumulative_token_usage");
  if (!version && !title && !model && !request && !cumulative) return {};
  auto v = ParseSpan(span);
  if (!v) return v.error();
  if (version || title) {
    if (v->is_null()) return {};
    if (!v->is_string()) return TypeError(version ? "version" : "title", *v, "a string");
    if (version) {
      thread.Version = v->text();
    } else {
      thread.JSONTitle = Trim(v->text());
    }
    return {};
  }
  if (model) {
    thread.Model = detail::decodeModel(*v);
    return {};
  }
  if (cumulative) {
    TokenUsage u;
    if (auto s = DecodeUsage(*v, u); !s) return s;
    if (!v->is_null()) thread.CumulativeTokenUsage = u;
    return {};
  }
  if (v->is_null()) {
    thread.RequestTokenUsage.clear();
    return {};
  }
  if (!v->is_object()) return TypeError("request_token_usage", *v, "an object");
  std::map<std::string, TokenUsage> usage;
  for (const auto& [id, uv] : v->members()) {
    TokenUsage u;
    if (auto s = DecodeUsage(uv, u); !s) return s;
    usage[id] = u;
  }
  thread.RequestTokenUsage = std::move(usage);
  return {};
}

}  // namespace

std::string Mention::Reference() const {
  if (!URI) return "";
  if (URI->is_string()) return URI->text();
  if (URI->is_null()) return "";
  if (URI->is_object()) {
    std::string hit = FirstTrimmedString(*URI, {"uri", "path", "abs_path", "url"});
    if (!hit.empty()) return hit;
  }
  return Trim(URIText);
}

std::optional<Value> ToolUse::Arguments() const {
  if (Input) {
    const Value& in = *Input;
    // A {type, value} wrapper: its value is the arguments.
    if (in.is_object()) {
      const Value* type = Member(in, "type");
      const Value* value = Member(in, "value");
      const bool type_ok = type == nullptr || type->is_null() || type->is_string();
      if (type_ok && value != nullptr) {
        if (value->is_null()) return std::nullopt;
        return *value;
      }
    }
    if (in.is_null()) return std::nullopt;
    if (!(in.is_object() && in.Find("type") != nullptr && in.Find("value") != nullptr)) return in;
  }
  const std::string raw = Trim(RawInput);
  if (!raw.empty()) {
    if (auto v = json::Parse(raw); v) {
      if (v->is_null()) return std::nullopt;
      return std::move(*v);
    }
  }
  return std::nullopt;
}

std::string ToolResult::ResultText() const {
  std::string out;
  for (const Value& part : Content) {
    std::string text;
    if (part.is_string()) {
      text = part.text();
    } else if (part.is_object()) {
      for (const char* key : {"Text", "text"}) {
        const Value* v = part.Find(key);
        if (v != nullptr && v->is_string() && !v->text().empty()) {
          text = v->text();
          break;
        }
      }
    }
    if (text.empty()) continue;
    if (!out.empty()) out += "\n";
    out += text;
  }
  return out;
}

namespace detail {

Model decodeModel(const Value& v) {
  Model m;
  if (v.is_string()) {
    m.Model = v.text();
  } else if (v.is_object()) {
    m.Provider = FirstTrimmedString(v, {"provider", "provider_id", "providerId"});
    m.Model = FirstTrimmedString(v, {"model", "model_id", "modelId", "id", "name"});
  }
  return m;
}

Message decodeMessage(std::string_view raw) {
  Message m;
  auto v = json::Parse(sys::TrimSpace(raw));
  if (!v) return Message{};
  bool need_raw = false;
  if (!DecodeMessageValue(*v, m, need_raw)) return Message{};
  if (need_raw) {
    // Read again keeping source texts, for the mention whose reference is the
    // exact text of its uri.
    auto kept = json::Parse(sys::TrimSpace(raw), json::ParseOptions{.keep_raw = true});
    Message again;
    bool unused = false;
    if (kept && DecodeMessageValue(*kept, again, unused)) return again;
  }
  return m;
}

Status decodeThread(std::string_view text, Thread& thread) {
  Walker w(text);
  auto first = w.Next();
  if (!first) return first.error();
  if (first->kind == TokenKind::kEnd) return Error(json::ErrEndOfInput);
  auto finish = [&]() -> Status {
    auto end = w.Next();
    if (!end) return end.error();
    if (end->kind != TokenKind::kEnd) {
      return errors::Wrap(Error(json::ErrTrailingData), "at offset {}", end->offset);
    }
    return {};
  };
  if (first->kind == TokenKind::kNull) return finish();
  if (first->kind != TokenKind::kBeginObject) {
    if (auto s = w.Skip(*first, 0); !s) return s;
    if (auto s = finish(); !s) return s;
    return errors::Wrap(Error(json::ErrType), "the thread is a JSON {}, not an object",
                        first->kind == TokenKind::kBeginArray ? "array" : "scalar");
  }
  std::vector<std::pair<size_t, size_t>> messages;
  bool have_messages = false;
  std::optional<Error> type_error;
  auto t = w.Next();
  if (!t) return t.error();
  if (t->kind != TokenKind::kEndObject) {
    while (true) {
      if (t->kind != TokenKind::kString) return w.Unexpected(*t);
      const std::string key = t->text;
      auto colon = w.Next();
      if (!colon) return colon.error();
      if (colon->kind != TokenKind::kColon) return w.Unexpected(*colon);
      auto v = w.Next();
      if (!v) return v.error();
      Token after;
      if (key == "messages" || json::detail::EqualFoldKey("messages", key)) {
        if (v->kind == TokenKind::kBeginArray) {
          std::vector<std::pair<size_t, size_t>> spans;
          auto e = w.Next();
          if (!e) return e.error();
          if (e->kind != TokenKind::kEndArray) {
            while (true) {
              const size_t begin = e->offset;
              if (auto s = w.Skip(*e, 2); !s) return s;
              auto sep = w.Next();
              if (!sep) return sep.error();
              spans.emplace_back(begin, w.EndBefore(sep->offset));
              if (sep->kind == TokenKind::kEndArray) break;
              if (sep->kind != TokenKind::kComma) return w.Unexpected(*sep);
              e = w.Next();
              if (!e) return e.error();
            }
          }
          messages = std::move(spans);
          have_messages = true;
        } else {
          if (auto s = w.Skip(*v, 1); !s) return s;
          if (v->kind == TokenKind::kNull) {
            messages.clear();
          } else if (!type_error) {
            type_error = errors::Wrap(Error(json::ErrType), "messages: not an array");
          }
        }
        auto n = w.Next();
        if (!n) return n.error();
        after = std::move(*n);
      } else {
        const size_t begin = v->offset;
        if (auto s = w.Skip(*v, 1); !s) return s;
        auto n = w.Next();
        if (!n) return n.error();
        after = std::move(*n);
        if (!type_error) {
          auto s = AssignRootMember(thread, key, text.substr(begin, w.EndBefore(after.offset) - begin));
          if (!s) type_error = s.error();
        }
      }
      if (after.kind == TokenKind::kEndObject) break;
      if (after.kind != TokenKind::kComma) return w.Unexpected(after);
      auto k = w.Next();
      if (!k) return k.error();
      t = std::move(*k);
    }
  }
  if (auto s = finish(); !s) return s;
  if (type_error) return *type_error;
  (void)have_messages;
  thread.Messages.reserve(messages.size());
  thread.MessageHashes.reserve(messages.size());
  for (const auto& [begin, end] : messages) {
    std::string_view raw = text.substr(begin, end - begin);
    thread.Messages.push_back(decodeMessage(raw));
    thread.MessageHashes.push_back(messageHash(raw));
  }
  return {};
}

}  // namespace detail

}  // namespace wispen::zedsession
