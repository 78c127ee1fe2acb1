// Decoding of the OTLP export requests. The field numbers are those of the
// opentelemetry.proto messages (collector/*/v1, logs/v1, metrics/v1,
// trace/v1, common/v1, resource/v1).
#include "internal/otelcol/otlp.h"

#include <bit>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "lib/json/salvage.h"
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
    if (failure) return *failure;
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
  if (out > kMaxUnixNano) return Malformed("a time is out of range");
  return {};
}

// What every record of one resource and scope shares.
struct Context {
  Attributes resource;
  std::string scope;
};

class ProtoDecoder {
 public:
  explicit ProtoDecoder(Signal signal) : signal_(signal) {}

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
    out_.push_back(std::move(r));
    return {};
  }

  Status ResourceBlock(std::string_view data) {
    Context ctx;
    std::vector<std::string_view> scopes;
    auto st = Walker().Run(data, [&](const pw::Field& f) -> Status {
      if (f.number == 1) return Resource(f.Bytes(), ctx.resource);
      if (f.number == 2) scopes.push_back(f.Bytes());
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
      if (f.number == 1) return Scope(f.Bytes(), ctx.scope);
      if (f.number == 2) items.push_back(f.Bytes());
      return {};
    });
    if (!st) return st;
    for (auto item : items) {
      Status s;
      switch (signal_) {
        case Signal::kLogs:
          s = LogRecord(item, ctx);
          break;
        case Signal::kMetrics:
          s = Metric(item, ctx);
          break;
        case Signal::kTraces:
          s = Span(item, ctx);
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
        case 5:
          return AnyValue(f.Bytes(), 0, r.body);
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
          points_of = f.Bytes();
          kind = f.number;
          return {};
        default:
          return {};
      }
    });
    if (!st) return st;
    if (kind == 0) return {};
    std::vector<std::string_view> points;
    st = Walker().Run(points_of, [&](const pw::Field& f) -> Status {
      if (f.number == 1) points.push_back(f.Bytes());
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
      if (auto s = DataPoint(p, kind, m); !s) return s;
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
        case 15:
          return Walker().Run(f.Bytes(), [&](const pw::Field& s) -> Status {
            if (s.number == 2) return Text(s, r.status_message);
            if (s.number == 3) r.status_code = static_cast<int64_t>(s.varint);
            return {};
          });
        default:
          return {};
      }
    });
    if (!st) return st;
    return Add(std::move(r));
  }

  Signal signal_;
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

std::string StringOf(const json::Value* v) {
  return v != nullptr && v->is_string() ? v->text() : std::string();
}

// An unsigned 64-bit member: a number or its decimal text. A number that
// does not fit (2^64 and above, however written) is malformed; a fraction is
// cut toward zero.
Status UintOf(const json::Value* v, uint64_t& out) {
  out = 0;
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number()) {
    if (auto n = v->AsUint64()) {
      out = *n;
      return {};
    }
    if (auto d = v->AsDouble(); d && *d >= 0) {
      // 2^64 exactly; every double below it converts without overflow.
      if (!(*d < 18446744073709551616.0)) return Malformed("an integer member is out of range");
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
      const auto digit = static_cast<uint64_t>(c - '0');
      if (n > (UINT64_MAX - digit) / 10) return Malformed("an integer member is out of range");
      n = n * 10 + digit;
    }
    out = n;
    return {};
  }
  return Malformed("an integer member has the wrong type");
}

// A time member (nanoseconds since 1970): as UintOf, and at most 2^63-1.
Status TimeOf(const json::Value* v, uint64_t& out) {
  if (auto st = UintOf(v, out); !st) return st;
  if (out > kMaxUnixNano) return Malformed("a time is out of range");
  return {};
}

Status JSONAnyValue(const json::Value& v, int depth, json::Value& out);

Status JSONKeyValues(const json::Value* list, int depth, Attributes& out) {
  if (list == nullptr || list->is_null()) return {};
  if (!list->is_array()) return Malformed("attributes are not a list");
  for (const auto& kv : list->items()) {
    if (!kv.is_object()) return Malformed("an attribute is not an object");
    json::Value value;
    if (const json::Value* v = Member(kv, "value")) {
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
  if (!v.is_object()) return {};
  if (const json::Value* s = Member(v, "stringValue", "string_value")) {
    out = json::Value::String(StringOf(s));
  } else if (const json::Value* b = Member(v, "boolValue", "bool_value")) {
    out = json::Value::Bool(b->AsBool());
  } else if (const json::Value* i = Member(v, "intValue", "int_value")) {
    if (i->is_string()) {
      if (auto n = json::Parse(i->text()); n && n->is_number() && n->AsInt64()) {
        out = json::Value::Int(*n->AsInt64());
      } else {
        return Malformed("bad intValue");
      }
    } else if (i->is_number() && i->AsInt64()) {
      out = json::Value::Int(*i->AsInt64());
    } else {
      return Malformed("bad intValue");
    }
  } else if (const json::Value* d = Member(v, "doubleValue", "double_value")) {
    if (!d->is_number()) return Malformed("bad doubleValue");
    out = *d;
  } else if (const json::Value* a = Member(v, "arrayValue", "array_value")) {
    json::Value arr = json::Value::Array();
    if (const json::Value* values = Member(*a, "values"); values && values->is_array()) {
      for (const auto& item : values->items()) {
        json::Value x;
        if (auto st = JSONAnyValue(item, depth + 1, x); !st) return st;
        arr.Append(std::move(x));
      }
    }
    out = std::move(arr);
  } else if (const json::Value* kv = Member(v, "kvlistValue", "kvlist_value")) {
    Attributes members;
    if (auto st = JSONKeyValues(Member(*kv, "values"), depth + 1, members); !st) return st;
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
  explicit JSONDecoder(Signal signal) : signal_(signal) {}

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
      if (auto st = ResourceBlock(block); !st) return st.error();
    }
    return std::move(out_);
  }

 private:
  Status Add(Record r) {
    if (out_.size() >= kMaxRecords) return Malformed("too many records in one request");
    out_.push_back(std::move(r));
    return {};
  }

  Status ResourceBlock(const json::Value& block) {
    Context ctx;
    if (const json::Value* res = Member(block, "resource")) {
      if (auto st = JSONKeyValues(Member(*res, "attributes"), 0, ctx.resource); !st) return st;
    }
    const char* camel = signal_ == Signal::kLogs      ? "scopeLogs"
                        : signal_ == Signal::kMetrics ? "scopeMetrics"
                                                      : "scopeSpans";
    const char* snake = signal_ == Signal::kLogs      ? "scope_logs"
                        : signal_ == Signal::kMetrics ? "scope_metrics"
                                                      : "scope_spans";
    const json::Value* scopes = Member(block, camel, snake);
    if (scopes == nullptr || !scopes->is_array()) return {};
    for (const auto& scope : scopes->items()) {
      Context c = ctx;
      if (const json::Value* s = Member(scope, "scope")) c.scope = StringOf(Member(*s, "name"));
      const char* items_key = signal_ == Signal::kLogs      ? "logRecords"
                              : signal_ == Signal::kMetrics ? "metrics"
                                                            : "spans";
      const char* items_snake = signal_ == Signal::kLogs ? "log_records" : "";
      const json::Value* items = Member(scope, items_key, items_snake);
      if (items == nullptr || !items->is_array()) continue;
      for (const auto& item : items->items()) {
        Status st;
        switch (signal_) {
          case Signal::kLogs:
            st = LogRecord(item, c);
            break;
          case Signal::kMetrics:
            st = Metric(item, c);
            break;
          case Signal::kTraces:
            st = Span(item, c);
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
    if (auto st = TimeOf(Member(v, "timeUnixNano", "time_unix_nano"), r.time_unix_nano); !st)
      return st;
    if (r.time_unix_nano == 0) {
      if (auto st = TimeOf(Member(v, "observedTimeUnixNano", "observed_time_unix_nano"),
                           r.time_unix_nano);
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
    if ((data = Member(v, "sum"))) {
      m.metric_kind = 7;
    } else if ((data = Member(v, "gauge"))) {
      m.metric_kind = 5;
    } else if ((data = Member(v, "histogram"))) {
      m.metric_kind = 9;
      histogram = true;
    } else if ((data = Member(v, "exponentialHistogram", "exponential_histogram"))) {
      m.metric_kind = 10;
      histogram = true;
    }
    if (data == nullptr || !data->is_object()) return {};
    if (const json::Value* mono = Member(*data, "isMonotonic", "is_monotonic")) {
      m.monotonic = mono->AsBool();
    }
    if (const json::Value* t = Member(*data, "aggregationTemporality", "aggregation_temporality")) {
      uint64_t n = 0;
      if (t->is_string()) {
        n = t->text() == "AGGREGATION_TEMPORALITY_CUMULATIVE" ? 2
            : t->text() == "AGGREGATION_TEMPORALITY_DELTA"    ? 1
                                                              : 0;
      } else if (auto st = UintOf(t, n); !st) {
        return st;
      }
      m.temporality = n == 2 ? "cumulative" : n == 1 ? "delta" : "";
    }
    const json::Value* points = Member(*data, "dataPoints", "data_points");
    if (points == nullptr || !points->is_array()) return {};
    for (const auto& p : points->items()) {
      Record r = m;
      if (auto st = JSONKeyValues(Member(p, "attributes"), 0, r.attributes); !st) return st;
      if (auto st = TimeOf(Member(p, "timeUnixNano", "time_unix_nano"), r.time_unix_nano); !st)
        return st;
      if (auto st = TimeOf(Member(p, "startTimeUnixNano", "start_time_unix_nano"),
                           r.start_unix_nano);
          !st)
        return st;
      if (histogram) {
        json::Value h = json::Value::Object();
        uint64_t count = 0;
        if (auto st = UintOf(Member(p, "count"), count); !st) return st;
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
        } else if (auto st = UintOf(i, n); !st) {
          return st;
        } else if (n > static_cast<uint64_t>(INT64_MAX)) {
          return Malformed("asInt is out of range");
        } else {
          r.value = json::Value::Int(static_cast<int64_t>(n));
        }
      }
      if (auto st = Add(std::move(r)); !st) return st;
    }
    return {};
  }

  Status Span(const json::Value& v, const Context& ctx) {
    Record r = Base(ctx);
    r.trace_id = LowerHex(Member(v, "traceId", "trace_id"));
    r.span_id = LowerHex(Member(v, "spanId", "span_id"));
    r.parent_span_id = LowerHex(Member(v, "parentSpanId", "parent_span_id"));
    r.name = StringOf(Member(v, "name"));
    if (const json::Value* k = Member(v, "kind")) r.span_kind = EnumOf(*k, kSpanKindNames);
    if (auto st = TimeOf(Member(v, "startTimeUnixNano", "start_time_unix_nano"), r.time_unix_nano);
        !st)
      return st;
    if (auto st = TimeOf(Member(v, "endTimeUnixNano", "end_time_unix_nano"), r.end_unix_nano); !st)
      return st;
    if (auto st = JSONKeyValues(Member(v, "attributes"), 0, r.attributes); !st) return st;
    if (const json::Value* s = Member(v, "status")) {
      r.status_message = StringOf(Member(*s, "message"));
      uint64_t code = 0;
      if (const json::Value* c = Member(*s, "code"); c && c->is_number()) {
        if (auto st = UintOf(c, code); !st) return st;
      }
      r.status_code = static_cast<int64_t>(code);
    }
    return Add(std::move(r));
  }

  Signal signal_;
  std::vector<Record> out_;
};

}  // namespace

Result<std::vector<Record>> DecodeProtobuf(Signal signal, std::string_view body) {
  return ProtoDecoder(signal).Request(body);
}

Result<std::vector<Record>> DecodeJSON(Signal signal, std::string_view body) {
  if (!json::ValidUtf8(body)) return Malformed("the body is not valid UTF-8");
  json::ParseOptions options;
  options.max_depth = 4 * kMaxValueDepth + 16;
  auto root = json::Parse(body, options);
  if (root) return JSONDecoder(signal).Request(*root);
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
  return JSONDecoder(signal).Request(cut->value);
}

}  // namespace wispen::otelcol
