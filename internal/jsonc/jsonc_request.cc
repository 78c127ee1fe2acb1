// The JSON request form of the editor's operations.
#include <string>
#include <vector>

#include "internal/jsonc/jsonc.h"
#include "lib/json/writer.h"

namespace wispen::jsonc {

namespace {

Value FromJson(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      return Value();
    case json::Kind::kBool:
      return Bool(v.AsBool());
    case json::Kind::kNumber:
      return Number(v.text());
    case json::Kind::kString:
      return String(v.text());
    case json::Kind::kArray: {
      std::vector<Value> items;
      for (const json::Value& item : v.items()) items.push_back(FromJson(item));
      return List(std::move(items));
    }
    case json::Kind::kObject: {
      std::vector<Field> fields;
      for (const json::Member& m : v.members()) fields.push_back(Field{m.key, FromJson(m.value)});
      return Ordered(std::move(fields));
    }
  }
  return Value();
}

std::string Text(const json::Value& request, std::string_view key) {
  const json::Value* v = request.Find(key);
  return v != nullptr && v->is_string() ? v->text() : std::string();
}

}  // namespace

Result<std::string> ApplyRequest(std::string_view request_text) {
  json::ParseOptions options;
  options.keep_duplicate_keys = false;
  auto request = json::Parse(request_text, options);
  if (!request) return errors::Wrap(request.error(), "read the request");
  if (!request->is_object()) return errors::New("the request is not a JSON object");
  const std::string op = Text(*request, "op");
  const std::string text = Text(*request, "text");
  const std::string key = Text(*request, "key");
  std::vector<std::string> path;
  if (const json::Value* p = request->Find("path"); p != nullptr) {
    for (const json::Value& item : p->items()) {
      if (!item.is_string()) return errors::New("\"path\" holds a value that is not a text");
      path.push_back(item.text());
    }
  }
  Value value;
  if (const json::Value* raw = request->Find("value_raw"); raw != nullptr && raw->is_string()) {
    value = Raw(raw->text());
  } else if (const json::Value* v = request->Find("value"); v != nullptr) {
    value = FromJson(*v);
  }
  int prune = 0;
  if (const json::Value* p = request->Find("prune"); p != nullptr && p->AsInt64()) {
    prune = static_cast<int>(*p->AsInt64());
  }
  const json::Value* drop = request->Find("drop_empty");
  const bool drop_empty = drop != nullptr && drop->AsBool();

  json::Writer w;
  w.BeginObject();
  if (op == "decode") {
    auto decoded = Decode(text);
    if (!decoded) return decoded.error();
    w.Key("value");
    w.Write(*decoded);
  } else if (op == "check") {
    if (auto st = CheckPath(text, path, key); !st) return st.error();
    w.Key("ok");
    w.Bool(true);
  } else if (op == "insert") {
    auto r = InsertMember(text, path, key, value);
    if (!r) return r.error();
    w.Key("text");
    w.String(r->text);
    w.Key("created");
    w.Int(r->created);
  } else if (op == "set") {
    auto r = SetMember(text, path, key, value);
    if (!r) return r.error();
    w.Key("text");
    w.String(*r);
  } else if (op == "raw") {
    auto raw = RawMember(text, path, key);
    w.Key("found");
    w.Bool(raw.has_value());
    w.Key("raw");
    w.String(raw.value_or(""));
  } else if (op == "remove") {
    auto r = RemoveMember(text, path, key, prune);
    if (!r) return r.error();
    w.Key("text");
    w.String(*r);
  } else if (op == "append") {
    auto r = AppendElement(text, path, key, value);
    if (!r) return r.error();
    w.Key("text");
    w.String(r->text);
    w.Key("created");
    w.Bool(r->created);
  } else if (op == "remove-elements") {
    json::Value want;
    if (const json::Value* m = request->Find("match"); m != nullptr) want = *m;
    const json::Value target = Normalize(FromJson(want));
    auto r = RemoveElements(
        text, path, key, [&](const json::Value& element) { return element == target; }, drop_empty);
    if (!r) return r.error();
    w.Key("text");
    w.String(*r);
  } else {
    return errors::Errorf("unknown op \"{}\"", op);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace wispen::jsonc
