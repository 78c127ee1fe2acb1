// Decoding of the OTLP export requests. The field numbers are those of the
// opentelemetry.proto messages (collector/*/v1, logs/v1, metrics/v1,
// trace/v1, common/v1, resource/v1).
#include "internal/otelcol/otlp.h"

#include <bit>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "lib/json/salvage.h"
#include "lib/json/writer.h"
#include "lib/json/value.h"
#include "lib/protowire/protowire.h"

namespace wispen::otelcol {

const json::Value* Record::Find(std::string_view key) const {
  for (const auto& [k, v] : attributes) {
    if (k == key) return &v;
  }
  for (const auto& [k, v] : resource) {
    if (k == key) return &v;
  }
  return nullptr;
}

namespace {

namespace pw = protowire;

Error Malformed(std::string_view why) {
  return Error::FromErrno(0, fmt::format("{}: {}", ErrMalformedRequest.text, why),
                          &ErrMalformedRequest);
}

// A number its field cannot hold. Inside a record it leaves that record out
// (Rejections); anywhere else it makes the request malformed.
constexpr errors::Sentinel kOutOfRange{"a value is out of range"};

Error OutOfRange(std::string_view why) {
  return Error::FromErrno(0, std::string(why), &kOutOfRange);
}

bool IsOutOfRange(const Status& st) { return !st && errors::Is(st.error(), kOutOfRange); }

// Outside a record an out-of-range value makes the request malformed.
Status OutsideRecord(Status st) {
  if (IsOutOfRange(st)) return Malformed(st.error().Message());
  return st;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == bytes.size()) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Walks a message, stopping at the first error the visitor reports.
class Walker {
 public:
  Status Run(std::string_view data, const std::function<Status(const pw::Field&)>& visit) {
    std::optional<Error> failure;
    auto st = pw::Walk(data, [&](const pw::Field& f) {
      if (failure) return;
      if (auto s = visit(f); !s) failure = s.error();
    });
    // A value out of range leaves only its record out, and only when the
    // rest of the message is sound.
    if (failure && !(errors::Is(*failure, kOutOfRange) && !st)) return *failure;
    if (!st) return Malformed(st.error().Message());
    return {};
  }
};

Status Text(const pw::Field& f, std::string& out) {
  if (f.wire_type != pw::kBytes) return Malformed("a string field has the wrong wire type");
  if (!json::ValidUtf8(f.bytes)) return Malformed("a string is not valid UTF-8");
  out.assign(f.bytes);
  return {};
}

double AsDouble(uint64_t bits) { return std::bit_cast<double>(bits); }

Status AnyValue(std::string_view data, int depth, json::Value& out);

Status KeyValue(std::string_view data, int depth, std::string& key, json::Value& value) {
  return Walker().Run(data, [&](const pw::Field& f) -> Status {
    if (f.number == 1) return Text(f, key);
    if (f.number == 2 && f.wire_type == pw::kBytes) return AnyValue(f.bytes, depth + 1, value);
    return {};
  });
}

Status AnyValue(std::string_view data, int depth, json::Value& out) {
  if (depth > kMaxValueDepth) {
    out = json::Value::String(std::string(kCutTooDeep));
    return {};
  }
  out = json::Value();
  return Walker().Run(data, [&](const pw::Field& f) -> Status {
    switch (f.number) {
      case 1: {
        std::string s;
        if (auto st = Text(f, s); !st) return st;
        out = json::Value::String(std::move(s));
        return {};
      }
      case 2:
        out = json::Value::Bool(f.varint != 0);
        return {};
      case 3:
        out = json::Value::Int(static_cast<int64_t>(f.varint));
        return {};
      case 4:
        if (f.wire_type != pw::kFixed64) return Malformed("a double has the wrong wire type");
        out = json::Value::Double(AsDouble(f.fixed));
        return {};
      case 5: {
        json::Value arr = json::Value::Array();
        auto st = Walker().Run(f.Bytes(), [&](const pw::Field& item) -> Status {
          if (item.number != 1) return {};
          json::Value v;
          if (auto s = AnyValue(item.Bytes(), depth + 1, v); !s) return s;
          arr.Append(std::move(v));
          return {};
        });
        if (!st) return st;
        out = std::move(arr);
        return {};
      }
      case 6: {
        json::Value obj = json::Value::Object();
        auto st = Walker().Run(f.Bytes(), [&](const pw::Field& item) -> Status {
          if (item.number != 1) return {};
          std::string k;
          json::Value v;
          if (auto s = KeyValue(item.Bytes(), depth + 1, k, v); !s) return s;
          obj.Set(std::move(k), std::move(v));
          return {};
        });
        if (!st) return st;
        out = std::move(obj);
        return {};
      }
      case 7:
        out = json::Value::String(Base64(f.Bytes()));
        return {};
      default:
        return {};
    }
  });
}

Status AppendAttribute(const pw::Field& f, Attributes& out) {
  if (f.wire_type != pw::kBytes) return Malformed("an attribute has the wrong wire type");
  std::string key;
  json::Value value;
  if (auto st = KeyValue(f.bytes, 0, key, value); !st) return st;
  out.emplace_back(std::move(key), std::move(value));
  return {};
}

Status Resource(std::string_view data, Attributes& out) {
  return Walker().Run(data, [&](const pw::Field& f) -> Status {
    if (f.number == 1) return AppendAttribute(f, out);
    return {};
  });
}

Status Scope(std::string_view data, std::string& name) {
  return Walker().Run(data, [&](const pw::Field& f) -> Status {
    if (f.number == 1) return Text(f, name);
    return {};
  });
}

uint64_t Fixed64(const pw::Field& f) { return f.wire_type == pw::kFixed64 ? f.fixed : 0; }

// Times are nanoseconds since 1970 as the log writes them: a signed 64-bit
// count, so a time past 2262 (2^63 ns) is out of range and the request is
// malformed rather than stamped with a wrapped date.
constexpr uint64_t kMaxUnixNano = static_cast<uint64_t>(INT64_MAX);

Status TimeField(const pw::Field& f, uint64_t& out) {
  out = Fixed64(f);
  if (out > kMaxUnixNano) return OutOfRange(fmt::format("the time {} is out of range", out));
  return {};
}

// An embedded message's bytes; any other wire type is malformed, as a list
// entry that is not an object is in JSON.
Status Message(const pw::Field& f, std::string_view what, std::string_view& out) {
  if (f.wire_type != pw::kBytes) return Malformed(fmt::format("{} is not a message", what));
  out = f.bytes;
  return {};
}

// What every record of one resource and scope shares.
struct Context {
  Attributes resource;
  std::string scope;
};

class ProtoDecoder {
 public:
  ProtoDecoder(Signal signal, Rejections* rejected) : signal_(signal), rejected_(rejected) {}

  Result<std::vector<Record>> Request(std::string_view body) {
    auto st = Walker().Run(body, [&](const pw::Field& f) -> Status {
      if (f.number != 1) return {};
      if (f.wire_type != pw::kBytes) return Malformed("a resource list has the wrong wire type");
      return ResourceBlock(f.bytes);
    });
    if (!st) return st.error();
    return std::move(out_);
  }

 private:
  Status Add(Record r) {
    if (out_.size() >= kMaxRecords) return Malformed("too many records in one request");
    r.position = ++seen_;
    out_.push_back(std::move(r));
    return {};
  }

  // A record that is not kept: an out-of-range value of its own is counted
  // and named; anything else stops the request.
  Status Kept(Status st) {
    if (!IsOutOfRange(st)) return st;
    ++seen_;
    if (rejected_ != nullptr) {
      rejected_->Add(fmt::format("{}: {}", RecordName(signal_, seen_), st.error().Message()));
    }
    return {};
  }

  Status ResourceBlock(std::string_view data) {
    Context ctx;
    std::vector<std::string_view> scopes;
    auto st = Walker().Run(data, [&](const pw::Field& f) -> Status {
      std::string_view bytes;
      if (f.number == 1) {
        if (auto s = Message(f, "a resource", bytes); !s) return s;
        return Resource(bytes, ctx.resource);
      }
      if (f.number == 2) {
        if (auto s = Message(f, "a scope entry", bytes); !s) return s;
        scopes.push_back(bytes);
      }
      return {};
    });
    if (!st) return st;
    for (auto scope : scopes) {
      if (auto s = ScopeBlock(scope, ctx); !s) return s;
    }
    return {};
  }

  Status ScopeBlock(std::string_view data, Context ctx) {
    std::vector<std::string_view> items;
    auto st = Walker().Run(data, [&](const pw::Field& f) -> Status {
      std::string_view bytes;
      if (f.number == 1) {
        if (auto s = Message(f, "a scope", bytes); !s) return s;
        return Scope(bytes, ctx.scope);
      }
      if (f.number == 2) {
        if (auto s = Message(f, "a record", bytes); !s) return s;
        items.push_back(bytes);
      }
      return {};
    });
    if (!st) return st;
    for (auto item : items) {
      Status s;
      switch (signal_) {
        case Signal::kLogs:
          s = Kept(LogRecord(item, ctx));
          break;
        case Signal::kMetrics:
          s = Metric(item, ctx);
          break;
        case Signal::kTraces:
          s = Kept(Span(item, ctx));
          break;
      }
      if (!s) return s;
    }
    return {};
  }

  Record Base(const Context& ctx) {
    Record r;
    r.signal = signal_;
    r.resource = ctx.resource;
    r.scope_name = ctx.scope;
    return r;
  }

  Status LogRecord(std::string_view data, const Context& ctx) {
    Record r = Base(ctx);
    uint64_t observed = 0;
    auto st = Walker().Run(data, [&](const pw::Field& f) -> Status {
      switch (f.number) {
        case 1:
          return TimeField(f, r.time_unix_nano);
        case 2:
          r.severity_number = static_cast<int64_t>(f.varint);
          return {};
        case 3:
          return Text(f, r.severity_text);
        case 5: {
          std::string_view bytes;
          if (auto s = Message(f, "a body", bytes); !s) return s;
          return AnyValue(bytes, 0, r.body);
        }
        case 6:
          return AppendAttribute(f, r.attributes);
        case 9:
          r.trace_id = Hex(f.Bytes());
          return {};
        case 10:
          r.span_id = Hex(f.Bytes());
          return {};
        case 11:
          return TimeField(f, observed);
        case 12:
          return Text(f, r.name);
        default:
          return {};
      }
    });
    if (!st) return st;
    if (r.time_unix_nano == 0) r.time_unix_nano = observed;
    return Add(std::move(r));
  }

  Status Metric(std::string_view data, const Context& ctx) {
    Record m = Base(ctx);
    std::string_view points_of;
    int kind = 0;
    auto st = Walker().Run(data, [&](const pw::Field& f) -> Status {
      switch (f.number) {
        case 1:
          return Text(f, m.name);
        case 3:
          return Text(f, m.unit);
        case 5:
        case 7:
        case 9:
        case 10:
          kind = f.number;
          return Message(f, "a metric's data", points_of);
        default:
          return {};
      }
    });
    if (!st) return st;
    if (kind == 0) return {};
    std::vector<std::string_view> points;
    st = Walker().Run(points_of, [&](const pw::Field& f) -> Status {
      if (f.number == 1) {
        std::string_view bytes;
        if (auto s = Message(f, "a data point", bytes); !s) return s;
        points.push_back(bytes);
      }
      if (f.number == 2 && kind != 5) {
        m.temporality = f.varint == 2 ? "cumulative" : f.varint == 1 ? "delta" : "";
      }
      if (f.number == 3 && kind == 7) m.monotonic = f.varint != 0;
      return {};
    });
    if (!st) return st;
    if (kind == 5) m.temporality = "";
    m.metric_kind = kind;
    for (auto p : points) {
      if (auto s = Kept(DataPoint(p, kind, m)); !s) return s;
    }
    return {};
  }

  Status DataPoint(std::string_view data, int kind, const Record& metric) {
    Record r = metric;
    const bool histogram = kind == 9 || kind == 10;
    const int attributes_field = kind == 10 ? 1 : histogram ? 9 : 7;
    json::Value number;
    uint64_t count = 0;
    std::optional<double> sum;
    auto st = Walker().Run(data, [&](const pw::Field& f) -> Status {
      if (f.number == attributes_field) return AppendAttribute(f, r.attributes);
      if (f.number == 3) return TimeField(f, r.time_unix_nano);
      if (f.number == 2) return TimeField(f, r.start_unix_nano);
      if (!histogram) {
        if (f.number == 4 && f.wire_type == pw::kFixed64) {
          number = json::Value::Double(AsDouble(f.fixed));
          r.value_double = true;
        } else if (f.number == 6 && f.wire_type == pw::kFixed64) {
          number = json::Value::Int(static_cast<int64_t>(f.fixed));
          r.value_double = false;
        }
        return {};
      }
      if (f.number == 4 && f.wire_type == pw::kFixed64) count = f.fixed;
      if (f.number == 5 && f.wire_type == pw::kFixed64) sum = AsDouble(f.fixed);
      return {};
    });
    if (!st) return st;
    if (histogram) {
      json::Value h = json::Value::Object();
      h.Set("count", json::Value::Uint(count));
      if (sum) h.Set("sum", json::Value::Double(*sum));
      r.value = std::move(h);
    } else {
      r.value = std::move(number);
    }
    return Add(std::move(r));
  }

  Status Span(std::string_view data, const Context& ctx) {
    Record r = Base(ctx);
    auto st = Walker().Run(data, [&](const pw::Field& f) -> Status {
      switch (f.number) {
        case 1:
          r.trace_id = Hex(f.Bytes());
          return {};
        case 2:
          r.span_id = Hex(f.Bytes());
          return {};
        case 4:
          r.parent_span_id = Hex(f.Bytes());
          return {};
        case 5:
          return Text(f, r.name);
        case 6:
          r.span_kind = static_cast<int64_t>(f.varint);
          return {};
        case 7:
          return TimeField(f, r.time_unix_nano);
        case 8:
          return TimeField(f, r.end_unix_nano);
        case 9:
          return AppendAttribute(f, r.attributes);
        case 15: {
          std::string_view bytes;
          if (auto s = Message(f, "a span status", bytes); !s) return s;
          return Walker().Run(bytes, [&](const pw::Field& s) -> Status {
            if (s.number == 2) return Text(s, r.status_message);
            if (s.number == 3) r.status_code = static_cast<int64_t>(s.varint);
            return {};
          });
        }
        default:
          return {};
      }
    });
    if (!st) return st;
    return Add(std::move(r));
  }

  Signal signal_;
  Rejections* rejected_;
  int64_t seen_ = 0;  // records met so far, kept or not
  std::vector<Record> out_;
};

// JSON form. -------------------------------------------------------------

// The member `camel` or `snake` of an object, else null.
const json::Value* Member(const json::Value& obj, std::string_view camel,
                          std::string_view snake = {}) {
  if (!obj.is_object()) return nullptr;
  if (const json::Value* v = obj.Find(camel)) return v;
  if (!snake.empty()) return obj.Find(snake);
  return nullptr;
}

// A member that is a message of the request (an object) or a list of them;
// null stands for an absent member, anything else is malformed.
Status Typed(const json::Value* v, bool list, std::string_view what, const json::Value*& out) {
  out = nullptr;
  if (v == nullptr || v->is_null()) return {};
  if (list ? !v->is_array() : !v->is_object()) {
    return Malformed(fmt::format("{} is not {}", what, list ? "a list" : "an object"));
  }
  out = v;
  return {};
}

Status ObjectOf(const json::Value& obj, std::string_view camel, std::string_view snake,
                std::string_view what, const json::Value*& out) {
  return Typed(Member(obj, camel, snake), false, what, out);
}

Status ListOf(const json::Value& obj, std::string_view camel, std::string_view snake,
              std::string_view what, const json::Value*& out) {
  return Typed(Member(obj, camel, snake), true, what, out);
}

// Each entry of a list of messages must be an object.
Status Entry(const json::Value& v, std::string_view what) {
  if (!v.is_object()) return Malformed(fmt::format("{} is not an object", what));
  return {};
}

std::string StringOf(const json::Value* v) {
  return v != nullptr && v->is_string() ? v->text() : std::string();
}

// A number as a rejection names it: its text, cut when it is long.
std::string Shown(const json::Value& v) {
  std::string t = v.is_string() ? fmt::format("{:?}", v.text()) : v.text();
  if (t.size() > 40) t = t.substr(0, 37) + "...";
  return t;
}

// An unsigned 64-bit member `name`: a number or its decimal text. A number
// that does not fit (2^64 and above, however written) is out of range; a
// fraction is cut toward zero.
Status UintOf(const json::Value* v, std::string_view name, uint64_t& out) {
  out = 0;
  if (v == nullptr || v->is_null()) return {};
  auto too_big = [&] { return OutOfRange(fmt::format("{} {} is out of range", name, Shown(*v))); };
  if (v->is_number()) {
    if (auto n = v->AsUint64()) {
      out = *n;
      return {};
    }
    if (auto d = v->AsDouble(); d && *d >= 0) {
      // 2^64 exactly; every double below it converts without overflow.
      if (!(*d < 18446744073709551616.0)) return too_big();
      out = static_cast<uint64_t>(*d);
      return {};
    }
  }
  if (v->is_string()) {
    uint64_t n = 0;
    const std::string& t = v->text();
    if (t.empty()) return {};
    for (char c : t) {
      if (c < '0' || c > '9') return Malformed("bad integer text");
    }
    for (char c : t) {
      const auto digit = static_cast<uint64_t>(c - '0');
      if (n > (UINT64_MAX - digit) / 10) return too_big();
      n = n * 10 + digit;
    }
    out = n;
    return {};
  }
  return Malformed("an integer member has the wrong type");
}

// A time member (nanoseconds since 1970): as UintOf, and at most 2^63-1.
Status TimeOf(const json::Value* v, std::string_view name, uint64_t& out) {
  if (auto st = UintOf(v, name, out); !st) return st;
  if (out > kMaxUnixNano) return OutOfRange(fmt::format("{} {} is out of range", name, Shown(*v)));
  return {};
}

// A signed 64-bit number or its decimal text; out of range when it is a
// whole number that does not fit, malformed when it is no whole number.
Status IntOf(const json::Value& v, std::string_view name, int64_t& out) {
  const json::Value* n = &v;
  std::optional<json::Value> parsed;
  if (v.is_string()) {
    auto p = json::Parse(v.text());
    if (!p || !p->is_number()) return Malformed(fmt::format("bad {}", name));
    parsed = std::move(*p);
    n = &*parsed;
  }
  if (!n->is_number()) return Malformed(fmt::format("bad {}", name));
  if (auto i = n->AsInt64()) {
    out = *i;
    return {};
  }
  // Digits only (a sign before them): a whole number past 64 bits. A
  // fraction or an exponent is no integer at all.
  std::string_view t = n->text();
  if (t.starts_with('-')) t.remove_prefix(1);
  if (!t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos) {
    return OutOfRange(fmt::format("{} {} is out of range", name, Shown(v)));
  }
  return Malformed(fmt::format("bad {}", name));
}

Status JSONAnyValue(const json::Value& v, int depth, json::Value& out);

Status JSONKeyValues(const json::Value* list, int depth, Attributes& out) {
  if (list == nullptr || list->is_null()) return {};
  if (!list->is_array()) return Malformed("attributes are not a list");
  for (const auto& kv : list->items()) {
    if (!kv.is_object()) return Malformed("an attribute is not an object");
    json::Value value;
    if (const json::Value* v = Member(kv, "value"); v != nullptr && !v->is_null()) {
      if (auto st = JSONAnyValue(*v, depth + 1, value); !st) return st;
    }
    out.emplace_back(StringOf(Member(kv, "key")), std::move(value));
  }
  return {};
}

Status JSONAnyValue(const json::Value& v, int depth, json::Value& out) {
  if (depth > kMaxValueDepth) {
    out = json::Value::String(std::string(kCutTooDeep));
    return {};
  }
  out = json::Value();
  if (v.is_null()) return {};
  if (!v.is_object()) return Malformed("a value is not an object");
  if (const json::Value* s = Member(v, "stringValue", "string_value")) {
    out = json::Value::String(StringOf(s));
  } else if (const json::Value* b = Member(v, "boolValue", "bool_value")) {
    out = json::Value::Bool(b->AsBool());
  } else if (const json::Value* i = Member(v, "intValue", "int_value")) {
    int64_t n = 0;
    if (auto st = IntOf(*i, "intValue", n); !st) return st;
    out = json::Value::Int(n);
  } else if (const json::Value* d = Member(v, "doubleValue", "double_value")) {
    if (!d->is_number()) return Malformed("bad doubleValue");
    out = *d;
  } else if (const json::Value* a = Member(v, "arrayValue", "array_value")) {
    json::Value arr = json::Value::Array();
    const json::Value* array = nullptr;
    if (auto st = Typed(a, false, "an arrayValue", array); !st) return st;
    const json::Value* values = nullptr;
    if (array != nullptr) {
      if (auto st = ListOf(*array, "values", {}, "an arrayValue's values", values); !st) return st;
    }
    if (values != nullptr) {
      for (const auto& item : values->items()) {
        json::Value x;
        if (auto st = JSONAnyValue(item, depth + 1, x); !st) return st;
        arr.Append(std::move(x));
      }
    }
    out = std::move(arr);
  } else if (const json::Value* kv = Member(v, "kvlistValue", "kvlist_value")) {
    const json::Value* list = nullptr;
    if (auto st = Typed(kv, false, "a kvlistValue", list); !st) return st;
    Attributes members;
    if (list != nullptr) {
      if (auto st = JSONKeyValues(Member(*list, "values"), depth + 1, members); !st) return st;
    }
    json::Value obj = json::Value::Object();
    for (auto& [k, x] : members) obj.Set(std::move(k), std::move(x));
    out = std::move(obj);
  } else if (const json::Value* by = Member(v, "bytesValue", "bytes_value")) {
    out = json::Value::String(StringOf(by));
  }
  return {};
}

std::string LowerHex(const json::Value* v) {
  std::string s = StringOf(v);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Enumerations come as numbers or as their names (index = value).
constexpr std::string_view kSeverityNames[] = {
    "SEVERITY_NUMBER_UNSPECIFIED", "SEVERITY_NUMBER_TRACE", "SEVERITY_NUMBER_TRACE2",
    "SEVERITY_NUMBER_TRACE3", "SEVERITY_NUMBER_TRACE4", "SEVERITY_NUMBER_DEBUG",
    "SEVERITY_NUMBER_DEBUG2", "SEVERITY_NUMBER_DEBUG3", "SEVERITY_NUMBER_DEBUG4",
    "SEVERITY_NUMBER_INFO", "SEVERITY_NUMBER_INFO2", "SEVERITY_NUMBER_INFO3",
    "SEVERITY_NUMBER_INFO4", "SEVERITY_NUMBER_WARN", "SEVERITY_NUMBER_WARN2",
    "SEVERITY_NUMBER_WARN3", "SEVERITY_NUMBER_WARN4", "SEVERITY_NUMBER_ERROR",
    "SEVERITY_NUMBER_ERROR2", "SEVERITY_NUMBER_ERROR3", "SEVERITY_NUMBER_ERROR4",
    "SEVERITY_NUMBER_FATAL", "SEVERITY_NUMBER_FATAL2", "SEVERITY_NUMBER_FATAL3",
    "SEVERITY_NUMBER_FATAL4"};
constexpr std::string_view kSpanKindNames[] = {
    "SPAN_KIND_UNSPECIFIED", "SPAN_KIND_INTERNAL", "SPAN_KIND_SERVER",
    "SPAN_KIND_CLIENT",      "SPAN_KIND_PRODUCER", "SPAN_KIND_CONSUMER"};

template <size_t N>
int64_t EnumOf(const json::Value& v, const std::string_view (&names)[N]) {
  if (v.is_number()) return v.AsInt64().value_or(0);
  for (size_t i = 0; i < N; ++i) {
    if (v.is_string() && v.text() == names[i]) return static_cast<int64_t>(i);
  }
  return 0;
}

class JSONDecoder {
 public:
  JSONDecoder(Signal signal, Rejections* rejected) : signal_(signal), rejected_(rejected) {}

  Result<std::vector<Record>> Request(const json::Value& root) {
    if (!root.is_object()) return Malformed("the request is not a JSON object");
    const char* camel = signal_ == Signal::kLogs      ? "resourceLogs"
                        : signal_ == Signal::kMetrics ? "resourceMetrics"
                                                      : "resourceSpans";
    const char* snake = signal_ == Signal::kLogs      ? "resource_logs"
                        : signal_ == Signal::kMetrics ? "resource_metrics"
                                                      : "resource_spans";
    const json::Value* list = Member(root, camel, snake);
    if (list == nullptr || list->is_null()) return std::move(out_);
    if (!list->is_array()) return Malformed("the resource list is not a list");
    for (const auto& block : list->items()) {
      if (auto st = Entry(block, "a resource list entry"); !st) return st.error();
      if (auto st = ResourceBlock(block); !st) return st.error();
    }
    return std::move(out_);
  }

 private:
  Status Add(Record r) {
    if (out_.size() >= kMaxRecords) return Malformed("too many records in one request");
    r.position = ++seen_;
    out_.push_back(std::move(r));
    return {};
  }

  // `count` records that are not kept: an out-of-range value of their own is
  // counted and named (the first of them); anything else stops the request.
  Status Kept(Status st, int64_t count = 1) {
    if (!IsOutOfRange(st)) return st;
    for (int64_t i = 0; i < count; ++i) {
      ++seen_;
      if (rejected_ != nullptr) {
        rejected_->Add(fmt::format("{}: {}", RecordName(signal_, seen_), st.error().Message()));
      }
    }
    return {};
  }

  Status ResourceBlock(const json::Value& block) {
    Context ctx;
    const json::Value* res = nullptr;
    if (auto st = ObjectOf(block, "resource", {}, "a resource", res); !st) return st;
    if (res != nullptr) {
      if (auto st = OutsideRecord(JSONKeyValues(Member(*res, "attributes"), 0, ctx.resource));
          !st) {
        return st;
      }
    }
    const char* camel = signal_ == Signal::kLogs      ? "scopeLogs"
                        : signal_ == Signal::kMetrics ? "scopeMetrics"
                                                      : "scopeSpans";
    const char* snake = signal_ == Signal::kLogs      ? "scope_logs"
                        : signal_ == Signal::kMetrics ? "scope_metrics"
                                                      : "scope_spans";
    const json::Value* scopes = nullptr;
    if (auto st = ListOf(block, camel, snake, "a scope list", scopes); !st) return st;
    if (scopes == nullptr) return {};
    for (const auto& scope : scopes->items()) {
      if (auto st = Entry(scope, "a scope list entry"); !st) return st;
      Context c = ctx;
      const json::Value* s = nullptr;
      if (auto st = ObjectOf(scope, "scope", {}, "a scope", s); !st) return st;
      if (s != nullptr) c.scope = StringOf(Member(*s, "name"));
      const char* items_key = signal_ == Signal::kLogs      ? "logRecords"
                              : signal_ == Signal::kMetrics ? "metrics"
                                                            : "spans";
      const char* items_snake = signal_ == Signal::kLogs ? "log_records" : "";
      const json::Value* items = nullptr;
      if (auto st = ListOf(scope, items_key, items_snake, "a record list", items); !st) return st;
      if (items == nullptr) continue;
      for (const auto& item : items->items()) {
        if (auto st = Entry(item, "a record"); !st) return st;
        Status st;
        switch (signal_) {
          case Signal::kLogs:
            st = Kept(LogRecord(item, c));
            break;
          case Signal::kMetrics:
            st = Metric(item, c);
            break;
          case Signal::kTraces:
            st = Kept(Span(item, c));
            break;
        }
        if (!st) return st;
      }
    }
    return {};
  }

  Record Base(const Context& ctx) {
    Record r;
    r.signal = signal_;
    r.resource = ctx.resource;
    r.scope_name = ctx.scope;
    return r;
  }

  Status LogRecord(const json::Value& v, const Context& ctx) {
    Record r = Base(ctx);
    if (auto st = TimeOf(Member(v, "timeUnixNano", "time_unix_nano"), "timeUnixNano",
                         r.time_unix_nano);
        !st)
      return st;
    if (r.time_unix_nano == 0) {
      if (auto st = TimeOf(Member(v, "observedTimeUnixNano", "observed_time_unix_nano"),
                           "observedTimeUnixNano", r.time_unix_nano);
          !st)
        return st;
    }
    r.severity_text = StringOf(Member(v, "severityText", "severity_text"));
    if (const json::Value* n = Member(v, "severityNumber", "severity_number")) {
      r.severity_number = EnumOf(*n, kSeverityNames);
    }
    if (const json::Value* body = Member(v, "body")) {
      if (auto st = JSONAnyValue(*body, 0, r.body); !st) return st;
    }
    if (auto st = JSONKeyValues(Member(v, "attributes"), 0, r.attributes); !st) return st;
    r.trace_id = LowerHex(Member(v, "traceId", "trace_id"));
    r.span_id = LowerHex(Member(v, "spanId", "span_id"));
    r.name = StringOf(Member(v, "eventName", "event_name"));
    return Add(std::move(r));
  }

  Status Metric(const json::Value& v, const Context& ctx) {
    Record m = Base(ctx);
    m.name = StringOf(Member(v, "name"));
    m.unit = StringOf(Member(v, "unit"));
    const json::Value* data = nullptr;
    bool histogram = false;
    struct Kind {
      const char* camel;
      const char* snake;
      int number;
    };
    for (const Kind& k : {Kind{"sum", "", 7}, Kind{"gauge", "", 5}, Kind{"histogram", "", 9},
                          Kind{"exponentialHistogram", "exponential_histogram", 10}}) {
      const json::Value* d = Member(v, k.camel, k.snake);
      if (d == nullptr) continue;
      if (auto st = Typed(d, false, "a metric's data", data); !st) return st;
      m.metric_kind = k.number;
      histogram = k.number == 9 || k.number == 10;
      break;
    }
    if (data == nullptr) return {};
    const json::Value* points = nullptr;
    if (auto st = ListOf(*data, "dataPoints", "data_points", "a data point list", points); !st) {
      return st;
    }
    int64_t point_count = 0;
    if (points != nullptr) {
      for (const auto& p : points->items()) {
        if (auto st = Entry(p, "a data point"); !st) return st;
      }
      point_count = static_cast<int64_t>(points->items().size());
    }
    if (const json::Value* mono = Member(*data, "isMonotonic", "is_monotonic")) {
      m.monotonic = mono->AsBool();
    }
    if (const json::Value* t = Member(*data, "aggregationTemporality", "aggregation_temporality")) {
      uint64_t n = 0;
      if (t->is_string()) {
        n = t->text() == "AGGREGATION_TEMPORALITY_CUMULATIVE" ? 2
            : t->text() == "AGGREGATION_TEMPORALITY_DELTA"    ? 1
                                                              : 0;
      } else if (auto st = UintOf(t, "aggregationTemporality", n); !st) {
        // The metric's every point carries the value.
        return Kept(st, point_count);
      }
      m.temporality = n == 2 ? "cumulative" : n == 1 ? "delta" : "";
    }
    if (points == nullptr) return {};
    for (const auto& p : points->items()) {
      if (auto st = Kept(DataPoint(p, m, histogram)); !st) return st;
    }
    return {};
  }

  Status DataPoint(const json::Value& p, const Record& m, bool histogram) {
    Record r = m;
    if (auto st = JSONKeyValues(Member(p, "attributes"), 0, r.attributes); !st) return st;
    if (auto st =
            TimeOf(Member(p, "timeUnixNano", "time_unix_nano"), "timeUnixNano", r.time_unix_nano);
        !st)
      return st;
    if (auto st = TimeOf(Member(p, "startTimeUnixNano", "start_time_unix_nano"),
                         "startTimeUnixNano", r.start_unix_nano);
        !st)
      return st;
    if (histogram) {
      json::Value h = json::Value::Object();
      uint64_t count = 0;
      if (auto st = UintOf(Member(p, "count"), "count", count); !st) return st;
      h.Set("count", json::Value::Uint(count));
      if (const json::Value* s = Member(p, "sum"); s && s->is_number()) h.Set("sum", *s);
      r.value = std::move(h);
    } else if (const json::Value* d = Member(p, "asDouble", "as_double")) {
      if (!d->is_number()) return Malformed("bad asDouble");
      r.value = *d;
      r.value_double = true;
    } else if (const json::Value* i = Member(p, "asInt", "as_int")) {
      uint64_t n = 0;
      if (i->is_number() && i->AsInt64()) {
        r.value = json::Value::Int(*i->AsInt64());
      } else if (auto st = UintOf(i, "asInt", n); !st) {
        return st;
      } else if (n > static_cast<uint64_t>(INT64_MAX)) {
        return OutOfRange(fmt::format("asInt {} is out of range", Shown(*i)));
      } else {
        r.value = json::Value::Int(static_cast<int64_t>(n));
      }
    }
    return Add(std::move(r));
  }

  Status Span(const json::Value& v, const Context& ctx) {
    Record r = Base(ctx);
    r.trace_id = LowerHex(Member(v, "traceId", "trace_id"));
    r.span_id = LowerHex(Member(v, "spanId", "span_id"));
    r.parent_span_id = LowerHex(Member(v, "parentSpanId", "parent_span_id"));
    r.name = StringOf(Member(v, "name"));
    if (const json::Value* k = Member(v, "kind")) r.span_kind = EnumOf(*k, kSpanKindNames);
    if (auto st = TimeOf(Member(v, "startTimeUnixNano", "start_time_unix_nano"),
                         "startTimeUnixNano", r.time_unix_nano);
        !st)
      return st;
    if (auto st = TimeOf(Member(v, "endTimeUnixNano", "end_time_unix_nano"), "endTimeUnixNano",
                         r.end_unix_nano);
        !st)
      return st;
    if (auto st = JSONKeyValues(Member(v, "attributes"), 0, r.attributes); !st) return st;
    const json::Value* s = nullptr;
    if (auto st = ObjectOf(v, "status", {}, "a span status", s); !st) return st;
    if (s != nullptr) {
      r.status_message = StringOf(Member(*s, "message"));
      uint64_t code = 0;
      if (const json::Value* c = Member(*s, "code"); c && c->is_number()) {
        if (auto st = UintOf(c, "status code", code); !st) return st;
      }
      r.status_code = static_cast<int64_t>(code);
    }
    return Add(std::move(r));
  }

  Signal signal_;
  Rejections* rejected_;
  int64_t seen_ = 0;  // records met so far, kept or not
  std::vector<Record> out_;
};

}  // namespace

void Rejections::Add(std::string why) {
  if (count++ == 0) first = std::move(why);
}

std::string Rejections::Message() const {
  if (count <= 1) return first;
  return fmt::format("{} (and {} more {} not kept)", first, count - 1,
                     count == 2 ? "record" : "records");
}

std::string RecordName(Signal signal, int64_t position) {
  const char* noun = signal == Signal::kLogs      ? "log record"
                     : signal == Signal::kMetrics ? "data point"
                                                  : "span";
  return fmt::format("{} {}", noun, position);
}

std::string ExportResponseProto(const Rejections& rejected) {
  if (rejected.count == 0) return {};
  // ExportLogsPartialSuccess, ExportMetricsPartialSuccess and
  // ExportTracePartialSuccess share their layout: the count (int64, field
  // 1) and error_message (field 2), as field 1 of the response.
  std::string partial;
  auto varint = [](std::string& out, uint64_t v) {
    while (v >= 0x80) {
      out += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out += static_cast<char>(v);
  };
  partial += '\x08';
  varint(partial, static_cast<uint64_t>(rejected.count));
  const std::string message = rejected.Message();
  partial += '\x12';
  varint(partial, message.size());
  partial += message;
  std::string out = "\x0a";
  varint(out, partial.size());
  return out + partial;
}

std::string ExportResponseJSON(Signal signal, const Rejections& rejected) {
  if (rejected.count == 0) return "{}";
  const char* member = signal == Signal::kLogs      ? "rejectedLogRecords"
                       : signal == Signal::kMetrics ? "rejectedDataPoints"
                                                    : "rejectedSpans";
  // 64-bit integers are decimal text in the JSON form of the messages.
  std::string out = fmt::format(R"({{"partialSuccess":{{"{}":"{}","errorMessage":)", member,
                                rejected.count);
  json::AppendQuoted(out, rejected.Message());
  return out + "}}";
}

Result<std::vector<Record>> DecodeProtobuf(Signal signal, std::string_view body,
                                           Rejections* rejected) {
  return ProtoDecoder(signal, rejected).Request(body);
}

Result<std::vector<Record>> DecodeJSON(Signal signal, std::string_view body,
                                       Rejections* rejected) {
  if (!json::ValidUtf8(body)) return Malformed("the body is not valid UTF-8");
  json::ParseOptions options;
  options.max_depth = 4 * kMaxValueDepth + 16;
  auto root = json::Parse(body, options);
  if (root) return JSONDecoder(signal, rejected).Request(*root);
  if (errors::Is(root.error(), json::ErrTrailingData) ||
      errors::Is(root.error(), json::ErrEndOfInput)) {
    return Malformed(root.error().Message());
  }
  // A document nested past the reader's bound is read with its deepest
  // containers cut, as values nested too deep are, so that the records
  // beside them are kept; a document that is broken stays refused.
  json::SalvageOptions salvage;
  salvage.max_depth = options.max_depth;
  salvage.too_deep_text = kCutTooDeep;
  salvage.keep_partial = false;
  auto cut = json::ParseSalvaging(body, salvage);
  if (!cut || cut->stopped) return Malformed(root.error().Message());
  return JSONDecoder(signal, rejected).Request(cut->value);
}

}  // namespace wispen::otelcol
