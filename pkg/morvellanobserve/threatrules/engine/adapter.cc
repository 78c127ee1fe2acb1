#include "pkg/morvellanobserve/threatrules/engine/adapter.h"

#include <fmt/core.h>

#include <algorithm>
#include <span>

namespace wispen::morvellanobserve::threatrules {

namespace {

// Member types for the checker, keyed by (record type name, member name).
class FastProvider : public cel::TypeProvider {
 public:
  std::map<std::pair<std::string, std::string>, cel::Type, std::less<>> fields;
  std::map<std::string, bool, std::less<>> messages;

  bool HasMessage(std::string_view name) const override { return messages.contains(name); }
  std::optional<cel::Type> FieldType(std::string_view message,
                                     std::string_view field) const override {
    auto it = fields.find(std::make_pair(std::string(message), std::string(field)));
    if (it == fields.end()) return std::nullopt;
    return it->second;
  }
};

cel::Value NoSuchField(std::string_view field) {
  return cel::Value::Error(fmt::format("no such field '{}'", field));
}

}  // namespace

// ---------------------------------------------------------------------------
// Registration.

bool FastAdapter::SupportedType(const HostType& t) {
  switch (t.kind) {
    case HostType::Kind::kUnsupported:
      return false;
    case HostType::Kind::kPointer:
    case HostType::Kind::kList:
      return SupportedType(*t.elem);
    case HostType::Kind::kMap:
      return SupportedType(*t.key) && SupportedType(*t.elem);
    default:
      return true;
  }
}

std::optional<cel::Type> FastAdapter::CelType(const HostType& t, const Schema& schema) {
  using K = HostType::Kind;
  switch (t.kind) {
    case K::kString:
    case K::kNamedString:
      return cel::Type::String();
    case K::kBool:
      return cel::Type::Bool();
    case K::kInt:
      return cel::Type::Int();
    case K::kUint:
      return cel::Type::Uint();
    case K::kDouble:
      return cel::Type::Double();
    case K::kBytes:
      return cel::Type::Bytes();
    case K::kTimestamp:
      return cel::Type::Timestamp();
    case K::kRecord: {
      const RecordType* r = schema.Find(t.record);
      if (!r) return std::nullopt;
      return cel::Type::Message(CelObjectTypeName(*r));
    }
    case K::kPointer:
      return CelType(*t.elem, schema);
    case K::kList: {
      auto e = CelType(*t.elem, schema);
      if (!e) return std::nullopt;
      return cel::Type::List(*e);
    }
    case K::kMap: {
      auto k = CelType(*t.key, schema);
      auto v = CelType(*t.elem, schema);
      if (!k || !v) return std::nullopt;
      using CK = cel::Type::Kind;
      if (k->kind != CK::kString && k->kind != CK::kInt && k->kind != CK::kUint &&
          k->kind != CK::kBool)
        return std::nullopt;
      return cel::Type::Map(*k, *v);
    }
    default:
      return std::nullopt;
  }
}

Status FastAdapter::Register(const HostType& t) {
  switch (t.kind) {
    case HostType::Kind::kPointer:
    case HostType::Kind::kList:
      return Register(*t.elem);
    case HostType::Kind::kMap:
      return Register(*t.elem);
    case HostType::Kind::kRecord:
      return RegisterRecord(t.record);
    default:
      return {};
  }
}

Status FastAdapter::RegisterRecord(const std::string& key) {
  if (types_.contains(key)) return {};
  const RecordType* decl = schema_.Find(key);
  if (!decl) return errors::Errorf("record type {} is not registered", key);
  auto owned = std::make_unique<FastType>();
  FastType* ft = owned.get();
  ft->a = this;
  ft->decl = decl;
  ft->cel = CelObjectTypeName(*decl);
  types_[key] = std::move(owned);
  by_cel_[ft->cel] = ft;
  auto* provider = static_cast<FastProvider*>(provider_.get());
  provider->messages[ft->cel] = true;
  for (size_t i = 0; i < decl->members.size(); ++i) {
    const MemberDecl& m = decl->members[i];
    std::string name = CelFieldName(m);
    if (name.empty() || name == "-" || ft->fields.contains(name)) continue;
    ft->names.push_back(name);
    if (!m.exported || !SupportedType(m.type)) {
      ft->fields[name] = std::nullopt;
      continue;
    }
    ft->fields[name] = FastField{i, ft->slots++};
    if (auto ct = CelType(m.type, schema_)) {
      provider->fields[{ft->cel, name}] = *ct;
      ft->sized.push_back(i);
    }
    if (auto st = Register(m.type); !st) return st;
  }
  return {};
}

Result<std::shared_ptr<const FastAdapter>> FastAdapter::New(const Schema& schema) {
  auto a = std::shared_ptr<FastAdapter>(new FastAdapter());
  a->schema_ = schema;
  a->provider_ = std::make_shared<FastProvider>();
  if (auto st = a->RegisterRecord(schema.root); !st) return st.error();
  a->root_cel_ = a->types_.at(schema.root)->cel;
  std::vector<std::pair<std::string_view, const FastType*>> types;
  for (auto& [key, ft] : a->types_) {
    types.emplace_back(key, ft.get());
    std::vector<std::pair<std::string_view, const std::optional<FastField>*>> fields;
    for (const auto& [name, f] : ft->fields) fields.emplace_back(name, &f);
    ft->field_index.Build(fields);
  }
  a->type_index_.Build(types);
  return std::shared_ptr<const FastAdapter>(std::move(a));
}

const FastType* FastAdapter::TypeByKey(std::string_view key) const {
  const FastType* const* t = type_index_.Find(key);
  return t ? *t : nullptr;
}

const FastType* FastAdapter::TypeByCelName(std::string_view name) const {
  auto it = by_cel_.find(name);
  return it == by_cel_.end() ? nullptr : it->second;
}

cel::Value FastAdapter::Wrap(std::shared_ptr<const HostRecord> record) const {
  const FastType* t = record ? TypeByKey(record->TypeKey()) : TypeByKey(schema_.root);
  if (!t) return cel::Value::Error("record type is not registered");
  return cel::Value::FromObject(std::make_shared<FastObj>(t, std::move(record)));
}

// ---------------------------------------------------------------------------
// Conversion.

cel::Value FastAdapter::NativeToValue(const HostValue& v, const HostType& t) const {
  using K = HostType::Kind;
  using V = HostValue::Kind;
  bool absent = v.kind == V::kAbsent;
  auto mismatch = [&] {
    return cel::Value::Error(fmt::format("member value does not fit its declared type"));
  };
  switch (t.kind) {
    case K::kPointer:
      return NativeToValue(v, *t.elem);
    case K::kString:
    case K::kNamedString:
      if (absent) return cel::Value::String("");
      if (v.kind != V::kString || !v.text) return mismatch();
      return cel::Value::String(v.text);
    case K::kBytes:
      if (absent) return cel::Value::Bytes("");
      if ((v.kind != V::kBytes && v.kind != V::kString) || !v.text) return mismatch();
      return cel::Value::Bytes(v.text);
    case K::kBool:
      if (absent) return cel::Value::Bool(false);
      if (v.kind != V::kBool) return mismatch();
      return cel::Value::Bool(v.b);
    case K::kInt:
      if (absent) return cel::Value::Int(0);
      if (v.kind != V::kInt) return mismatch();
      return cel::Value::Int(v.i);
    case K::kUint:
      if (absent) return cel::Value::Uint(0);
      if (v.kind != V::kUint) return mismatch();
      return cel::Value::Uint(v.u);
    case K::kDouble:
      if (absent) return cel::Value::Double(0);
      if (v.kind != V::kDouble) return mismatch();
      return cel::Value::Double(v.d);
    case K::kTimestamp:
      if (absent) return cel::Value::Timestamp({});
      if (v.kind != V::kTimestamp) return mismatch();
      return cel::Value::Timestamp(v.time);
    case K::kRecord: {
      const FastType* ft = TypeByKey(t.record);
      if (!ft) return mismatch();
      if (!absent && v.kind != V::kRecord) return mismatch();
      return cel::Value::FromObject(std::make_shared<FastObj>(ft, absent ? nullptr : v.record));
    }
    case K::kList: {
      std::vector<cel::Value> out;
      if (!absent) {
        if (v.kind != V::kList) return mismatch();
        out.reserve(v.items.size());
        for (const auto& item : v.items) out.push_back(NativeToValue(item, *t.elem));
      }
      return cel::Value::List(std::move(out));
    }
    case K::kMap: {
      auto m = std::make_shared<cel::MapValue>();
      if (!absent) {
        if (v.kind != V::kMap) return mismatch();
        for (const auto& [k, val] : v.entries)
          m->Insert(NativeToValue(k, *t.key), NativeToValue(val, *t.elem));
      }
      return cel::Value::Map(std::move(m));
    }
    default:
      return cel::Value::Error("member has no expression form");
  }
}

bool FastAdapter::IsZero(const HostValue& v, const HostType& t) const {
  using V = HostValue::Kind;
  // A set reference is set, whatever it refers to (an exit code of 0).
  if (t.kind == HostType::Kind::kPointer) return v.kind == V::kAbsent;
  switch (v.kind) {
    case V::kAbsent:
      return true;
    case V::kString:
    case V::kBytes:
      return !v.text || v.text->empty();
    case V::kBool:
      return !v.b;
    case V::kInt:
      return v.i == 0;
    case V::kUint:
      return v.u == 0;
    case V::kDouble:
      return v.d == 0;
    case V::kTimestamp:
      return false;
    case V::kRecord: {
      // A record held by value is zero when all of its members are.
      const FastType* ft = TypeByKey(v.record->TypeKey());
      return ft && FastObj(ft, v.record).IsZeroValue();
    }
    case V::kList:
    case V::kMap:
    case V::kUntyped:
      // Present, even when empty.
      return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// FastObj.

const HostValue& FastObj::Raw(size_t index) const {
  static const HostValue kAbsent;
  if (!rv_) return kAbsent;
  return rv_->Member(index);
}

cel::Value FastObj::SlotRead(const FastField& f) const {
  if (read_.empty()) read_.resize(t_->slots);
  auto& slot = read_[f.slot];
  if (!slot) slot = t_->a->NativeToValue(Raw(f.index), t_->decl->members[f.index].type);
  return *slot;
}

cel::Value FastObj::Get(std::string_view field) const {
  const std::optional<FastField>* const* f = t_->field_index.Find(field);
  if (!f || !**f) return NoSuchField(field);
  return SlotRead(***f);
}

cel::Value FastObj::Has(std::string_view field) const {
  const std::optional<FastField>* const* found = t_->field_index.Find(field);
  if (!found || !**found) return NoSuchField(field);
  const FastField& f = ***found;
  return cel::Value::Bool(!t_->a->IsZero(Raw(f.index), t_->decl->members[f.index].type));
}

bool FastObj::IsZeroValue() const {
  if (!rv_) return true;
  for (size_t i = 0; i < t_->decl->members.size(); ++i)
    if (!t_->a->IsZero(rv_->Member(i), t_->decl->members[i].type)) return false;
  return true;
}

bool FastObj::Equals(const cel::Object& other) const {
  const auto* o = dynamic_cast<const FastObj*>(&other);
  if (!o || o->t_ != t_) return false;
  if (o->rv_ == rv_) return true;
  // Members without an expression form (untyped values) cannot be compared
  // here; the members an expression can see decide.
  for (const auto& [name, f] : t_->fields) {
    if (!f || std::find(t_->sized.begin(), t_->sized.end(), f->index) == t_->sized.end()) continue;
    if (!cel::Equal(SlotRead(*f), o->SlotRead(*f))) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Size classes.

namespace {

constexpr uint64_t kTier0[] = {1024, 4096, 16384, 65536};
constexpr uint64_t kTier1[] = {64, 128, 256, 1024, 4096, 65536};
constexpr uint64_t kTier2[] = {2, 4, 8, 16, 32, 64, 256, 1024};
constexpr uint64_t kTier3[] = {4, 8, 16, 32, 64, 256, 1024};
constexpr std::span<const uint64_t> kTierBounds[4] = {kTier0, kTier1, kTier2, kTier3};

}  // namespace

bool FastAdapter::Walk(const HostValue& v, int depth, uint64_t c[4]) const {
  using V = HostValue::Kind;
  switch (v.kind) {
    case V::kString:
    case V::kBytes: {
      uint64_t& slot = depth <= 1 ? c[0] : c[1];
      slot = std::max<uint64_t>(slot, v.text ? v.text->size() : 0);
      return true;
    }
    case V::kList:
    case V::kMap: {
      uint64_t n = v.kind == V::kList ? v.items.size() : v.entries.size();
      uint64_t& slot = depth == 0 ? c[2] : c[3];
      slot = std::max(slot, n);
      for (const auto& item : v.items)
        if (!Walk(item, depth + 1, c)) return false;
      for (const auto& [k, val] : v.entries)
        if (!Walk(k, depth + 1, c) || !Walk(val, depth + 1, c)) return false;
      return true;
    }
    case V::kRecord: {
      const FastType* ft = TypeByKey(v.record->TypeKey());
      if (!ft) return false;
      // A record that can measure itself in place spares building every
      // member value of every sub-record.
      const HostRecord::SizedMembers of{this, [](const void* self, std::string_view key) {
                                          const FastType* t = static_cast<const FastAdapter*>(self)->TypeByKey(key);
                                          return t ? &t->sized : nullptr;
                                        }};
      if (auto measured = v.record->MeasureSizes(ft->sized, depth, c, of)) return *measured;
      for (size_t i : ft->sized)
        if (!Walk(v.record->Member(i), depth, c)) return false;
      return true;
    }
    case V::kUntyped:
      return false;
    default:
      return true;
  }
}

std::optional<int> FastAdapter::SizeClass(const cel::Value& value) const {
  if (value.kind() != cel::Kind::kObject) return std::nullopt;
  const auto* obj = dynamic_cast<const FastObj*>(&value.object());
  if (!obj) return std::nullopt;
  uint64_t c[4] = {0, 0, 0, 0};
  if (obj->record()) {
    HostValue root = HostValue::Record(obj->record());
    if (!Walk(root, 0, c)) return std::nullopt;
  }
  int j[4];
  for (int i = 0; i < 4; ++i) {
    const auto& bounds = kTierBounds[i];
    auto it = std::lower_bound(bounds.begin(), bounds.end(), c[i]);
    if (it == bounds.end()) return std::nullopt;
    j[i] = static_cast<int>(it - bounds.begin());
  }
  return ((j[0] * 6 + j[1]) * 8 + j[2]) * 7 + j[3];
}

}  // namespace wispen::morvellanobserve::threatrules
