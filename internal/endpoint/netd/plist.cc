// A small reader of XML property lists on expat: dictionaries, arrays,
// bools, texts and integers. No entity is expanded and no external DTD is
// read; a document that declares an entity is refused.
#include <expat.h>

#include <charconv>
#include <memory>

#include "internal/endpoint/netd/netd_detail.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::netd::detail {

namespace {

struct Node {
  std::string name;
  std::string text;
  std::vector<std::unique_ptr<Node>> children;
};

struct Parse {
  XML_Parser parser = nullptr;
  Node root;
  std::vector<Node*> open;
  bool entity = false;
};

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char**) {
  auto* p = static_cast<Parse*>(data);
  auto node = std::make_unique<Node>();
  node->name = name;
  Node* raw = node.get();
  p->open.back()->children.push_back(std::move(node));
  p->open.push_back(raw);
}

void XMLCALL OnEnd(void* data, const XML_Char*) {
  auto* p = static_cast<Parse*>(data);
  if (p->open.size() > 1) p->open.pop_back();
}

void XMLCALL OnText(void* data, const XML_Char* s, int len) {
  auto* p = static_cast<Parse*>(data);
  p->open.back()->text.append(s, static_cast<size_t>(len));
}

void XMLCALL OnEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                          const XML_Char*, const XML_Char*, const XML_Char*) {
  auto* p = static_cast<Parse*>(data);
  p->entity = true;
  XML_StopParser(p->parser, XML_FALSE);
}

std::optional<PlistValue> Decode(const Node& n) {
  PlistValue v;
  if (n.name == "dict") {
    v.kind = PlistValue::Kind::kDict;
    std::string key;
    for (const auto& c : n.children) {
      if (c->name == "key") {
        key = c->text;
        continue;
      }
      auto child = Decode(*c);
      if (child) v.dict[key] = std::move(*child);
    }
    return v;
  }
  if (n.name == "array") {
    v.kind = PlistValue::Kind::kArray;
    for (const auto& c : n.children) {
      auto child = Decode(*c);
      if (child) v.array.push_back(std::move(*child));
    }
    return v;
  }
  if (n.name == "true" || n.name == "false") {
    v.kind = PlistValue::Kind::kBool;
    v.boolean = n.name == "true";
    return v;
  }
  if (n.name == "string") {
    v.kind = PlistValue::Kind::kString;
    v.text = n.text;
    return v;
  }
  if (n.name == "integer") {
    std::string_view t = sys::TrimSpace(n.text);
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    int64_t i = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    v.kind = PlistValue::Kind::kInteger;
    v.integer = i;
    return v;
  }
  return std::nullopt;  // real, date, data and anything else
}

const Node* FirstValueElement(const Node& n) {
  for (const auto& c : n.children) {
    if (c->name != "plist") return c.get();
    if (const Node* inner = FirstValueElement(*c)) return inner;
  }
  return nullptr;
}

}  // namespace

Result<std::optional<PlistValue>> decodePlist(std::string_view bytes) {
  Parse state;
  state.open.push_back(&state.root);
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (!parser) return errors::New("XML parser could not be created");
  state.parser = parser;
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser, OnText);
  XML_SetEntityDeclHandler(parser, OnEntityDecl);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  bool ok =
      XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) == XML_STATUS_OK;
  std::string why = ok ? "" : XML_ErrorString(XML_GetErrorCode(parser));
  unsigned long line = ok ? 0 : XML_GetCurrentLineNumber(parser);
  XML_ParserFree(parser);
  if (state.entity) return errors::New("XML syntax error: entity declarations are not accepted");
  if (!ok) return errors::Errorf("XML syntax error on line {}: {}", line, why);
  const Node* first = FirstValueElement(state.root);
  if (!first) return errors::New("EOF");
  return Decode(*first);
}

}  // namespace wispen::endpoint::netd::detail
