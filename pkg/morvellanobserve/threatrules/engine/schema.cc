#include "pkg/morvellanobserve/threatrules/engine/schema.h"

namespace wispen::morvellanobserve::threatrules {

HostType HostType::Pointer(HostType elem) {
  return HostType{Kind::kPointer, {}, std::make_shared<const HostType>(std::move(elem)), nullptr};
}

HostType HostType::List(HostType elem) {
  return HostType{Kind::kList, {}, std::make_shared<const HostType>(std::move(elem)), nullptr};
}

HostType HostType::Map(HostType key, HostType value) {
  return HostType{Kind::kMap, {}, std::make_shared<const HostType>(std::move(value)),
                  std::make_shared<const HostType>(std::move(key))};
}

const RecordType* Schema::Find(std::string_view key) const {
  for (const auto& t : types)
    if (t.Key() == key) return &t;
  return nullptr;
}

std::string CelObjectTypeName(const RecordType& type) {
  std::string_view path = type.package_path;
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path) + "." + type.name;
}

namespace {

std::string FirstElement(std::string_view tag) {
  return std::string(tag.substr(0, tag.find(',')));
}

}  // namespace

std::string CelFieldName(const MemberDecl& member) {
  if (member.cel) {
    std::string first = FirstElement(*member.cel);
    if (!first.empty()) return first;
  }
  if (member.json) return FirstElement(*member.json);
  return member.name;
}

HostValue HostValue::String(std::string s) {
  HostValue v;
  v.kind = Kind::kString;
  v.text = std::make_shared<const std::string>(std::move(s));
  return v;
}

HostValue HostValue::String(std::shared_ptr<const std::string> s) {
  HostValue v;
  v.kind = s ? Kind::kString : Kind::kAbsent;
  v.text = std::move(s);
  return v;
}

HostValue HostValue::Bytes(std::string s) {
  HostValue v = String(std::move(s));
  v.kind = Kind::kBytes;
  return v;
}

HostValue HostValue::Bool(bool b) {
  HostValue v;
  v.kind = Kind::kBool;
  v.b = b;
  return v;
}

HostValue HostValue::Int(int64_t i) {
  HostValue v;
  v.kind = Kind::kInt;
  v.i = i;
  return v;
}

HostValue HostValue::Uint(uint64_t u) {
  HostValue v;
  v.kind = Kind::kUint;
  v.u = u;
  return v;
}

HostValue HostValue::Double(double d) {
  HostValue v;
  v.kind = Kind::kDouble;
  v.d = d;
  return v;
}

HostValue HostValue::Timestamp(cel::TimeParts t) {
  HostValue v;
  v.kind = Kind::kTimestamp;
  v.time = t;
  return v;
}

HostValue HostValue::Record(std::shared_ptr<const HostRecord> r) {
  HostValue v;
  v.kind = r ? Kind::kRecord : Kind::kAbsent;
  v.record = std::move(r);
  return v;
}

HostValue HostValue::List(std::vector<HostValue> items) {
  HostValue v;
  v.kind = Kind::kList;
  v.items = std::move(items);
  return v;
}

}  // namespace wispen::morvellanobserve::threatrules
