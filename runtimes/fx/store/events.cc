// Decoding of the fx event log: envelopes, durable strings, payloads by
// kind, and the line reader with its committed-length and line-size limits.
#include "runtimes/fx/store/events.h"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "runtimes/fx/store/events_json.h"
#include "runtimes/fx/store/fxsession_detail.h"
#include "internal/sessionfs/sessionfs.h"
#include "lib/crypto/jwt.h"
#include "lib/json/json.h"
#include "lib/sys/sys.h"

namespace wispen::fxsession {

namespace {

std::string quotedText(std::string_view s) {
  std::string q;
  json::AppendQuoted(q, s);
  return q;
}

// Replaces every durable string in object form (an object with an
// "encoding" member; no payload record has such a member) by its bytes.
Status resolveDurableStrings(json::Value& v) {
  if (v.is_array()) {
    for (json::Value& item : v.mutable_items()) {
      if (auto st = resolveDurableStrings(item); !st) return st;
    }
    return {};
  }
  if (!v.is_object()) return {};
  const json::Value* encoding = v.Find("encoding");
  if (encoding == nullptr) {
    for (json::Member& m : v.mutable_members()) {
      if (auto st = resolveDurableStrings(m.value); !st) return st;
    }
    return {};
  }
  const json::Value* data = v.Find("data");
  if (!encoding->is_string()) {
    return errors::New("fx durable string: json: cannot unmarshal encoding into string");
  }
  if (encoding->text() != "base64") {
    return errors::Errorf("fx durable string: unsupported encoding {}", quotedText(encoding->text()));
  }
  std::string text;
  if (data != nullptr && !data->is_null()) {
    if (!data->is_string()) {
      return errors::New("fx durable string: json: cannot unmarshal data into string");
    }
    auto bytes = crypto::Base64Decode(data->text());
    if (!bytes) return errors::Wrap(bytes.error(), "fx durable string");
    text = std::move(*bytes);
  }
  v = json::Value::String(std::move(text));
  return {};
}

}  // namespace

std::string EncodeDurableString(std::string_view bytes) {
  std::string out;
  if (json::ValidUtf8(bytes)) {
    json::AppendQuoted(out, bytes);
    return out;
  }
  out = R"({"encoding":"base64","data":)";
  json::AppendQuoted(out, crypto::Base64Encode(bytes));
  out += '}';
  return out;
}

namespace {

template <class T>
Status decodePayload(json::Value& payload, std::optional<T>& out) {
  if (auto st = resolveDurableStrings(payload); !st) return st;
  T record;
  if (auto st = json::DecodeFrom(std::move(payload), record); !st) return st;
  out = std::move(record);
  return {};
}

struct UsageHolder {
  std::optional<UsageSnapshot> Usage;
};
constexpr auto JsonFields(json::Tag<UsageHolder>) {
  return json::List{json::Field{"usage", &UsageHolder::Usage, json::kOmitEmpty}};
}

using detail::blank;

// The five kinds whose payload is decoded; frames of others are skipped.
bool knownKind(std::string_view kind) {
  return kind == "session_started" || kind == "workspace_rebound" ||
         kind == "preferences_changed" || kind == "usage_checkpointed" ||
         kind == "history_turn_committed";
}

}  // namespace

Result<Event> DecodeEnvelope(std::string_view line) {
  auto parsed = json::Parse(line);
  if (!parsed) return errors::Wrap(parsed.error(), "fx event envelope");
  Envelope env;
  if (auto st = json::DecodeFrom(*parsed, env); !st) {
    return errors::Wrap(st.error(), "fx event envelope");
  }
  if (env.SchemaVersion != 1) {
    return Error::FromErrno(0, fmt::format("{}: {}", ErrUnsupportedSchema.text, env.SchemaVersion),
                            &ErrUnsupportedSchema);
  }
  if (env.Kind.empty()) return errors::New("fx event envelope: missing kind");
  Event e;
  e.SchemaVersion = env.SchemaVersion;
  e.LogGeneration = std::move(env.LogGeneration);
  e.Seq = env.Seq;
  e.EventID = std::move(env.EventID);
  e.TimestampMS = env.TimestampMS;
  e.Kind = std::move(env.Kind);
  if (!knownKind(e.Kind)) return e;
  json::Value* payload = parsed->is_object() ? parsed->Find("payload") : nullptr;
  if (payload == nullptr) return errors::Errorf("fx event {}: missing payload", quotedText(e.Kind));
  Status st;
  if (e.Kind == "session_started") {
    st = decodePayload(*payload, e.SessionStarted);
  } else if (e.Kind == "workspace_rebound") {
    st = decodePayload(*payload, e.WorkspaceRebound);
  } else if (e.Kind == "preferences_changed") {
    st = decodePayload(*payload, e.PreferencesChanged);
  } else if (e.Kind == "usage_checkpointed") {
    std::optional<UsageHolder> holder;
    st = decodePayload(*payload, holder);
    if (st && holder) e.UsageCheckpointed = std::move(holder->Usage);
  } else {
    st = decodePayload(*payload, e.TurnCommitted);
  }
  if (!st) return errors::Wrap(st.error(), "fx event {}", quotedText(e.Kind));
  return e;
}

Decoder::Decoder(Source source, uint64_t limit)
    : source_(std::move(source)), limit_(limit), buf_(kReadBufferBytes, '\0') {}

Result<std::optional<std::string>> Decoder::nextLine() {
  std::string line;
  bool over_long = false;
  bool any = false;
  for (;;) {
    if (pos_ == end_) {
      if (eof_) break;
      size_t want = buf_.size();
      if (limit_ > 0) {
        if (consumed_ >= limit_) {
          eof_ = true;
          break;
        }
        want = static_cast<size_t>(std::min<uint64_t>(want, limit_ - consumed_));
      }
      auto n = source_(buf_.data(), want);
      if (!n) return n.error();
      if (*n == 0) {
        eof_ = true;
        break;
      }
      consumed_ += *n;
      pos_ = 0;
      end_ = *n;
    }
    std::string_view avail(buf_.data() + pos_, end_ - pos_);
    const size_t nl = avail.find('\n');
    std::string_view piece = nl == std::string_view::npos ? avail : avail.substr(0, nl + 1);
    pos_ += piece.size();
    any = true;
    if (!over_long) {
      if (line.size() + piece.size() > kMaxFrameBytes) {
        over_long = true;
        std::string().swap(line);
      } else {
        line.append(piece);
      }
    }
    if (nl == std::string_view::npos) continue;
    if (over_long) {
      ++stats_.Malformed;
      over_long = false;
      any = false;
      continue;
    }
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return std::optional<std::string>(std::move(line));
  }
  // The end of input inside a line: never decoded; fx may still be writing it.
  if (over_long) {
    ++stats_.Malformed;
  } else if (any && !line.empty()) {
    stats_.Partial = true;
  }
  return std::optional<std::string>();
}

Result<std::optional<Event>> Decoder::Next() {
  for (;;) {
    auto line = nextLine();
    if (!line) return line.error();
    if (!*line) return std::optional<Event>();
    if (blank(**line)) continue;
    auto e = DecodeEnvelope(**line);
    if (!e) {
      if (errors::Is(e.error(), ErrUnsupportedSchema)) {
        // Skipped, but the cursor must still move past it.
        auto v = json::Parse(**line);
        const json::Value* seq = v && v->is_object() ? v->Find("seq") : nullptr;
        if (seq != nullptr && seq->is_number() && seq->AsUint64()) {
          stats_.MaxSeq = std::max(stats_.MaxSeq, *seq->AsUint64());
        }
      } else {
        ++stats_.Malformed;
      }
      continue;
    }
    stats_.MaxSeq = std::max(stats_.MaxSeq, e->Seq);
    if (knownKind(e->Kind)) return std::optional<Event>(std::move(*e));
  }
}

Result<LogReader> LogReader::Open(const SessionRef& ref) {
  // A FIFO or device named events.jsonl would block or never end.
  auto f = sessionfs::OpenRegular(ref.EventsLog);
  if (!f) return f.error();
  LogReader r;
  if (ref.Manifest && ref.Manifest->EventLogBytes > 0) {
    r.limit_ = static_cast<uint64_t>(ref.Manifest->EventLogBytes);
    if (auto info = f->Stat(); info && static_cast<uint64_t>(info->size) < r.limit_) {
      r.limit_ = static_cast<uint64_t>(info->size);
    }
  }
  r.fd_ = std::move(f->fd);
  r.path_ = ref.EventsLog;
  return r;
}

Status LogReader::Each(const std::function<Status(Event&)>& each, ReadStats& stats) {
  stats = ReadStats{};
  if (fixed_ && limit_ == 0) return {};  // the first pass found nothing
  if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return sys::ErrnoError(errno, "seek", path_);
  const int fd = fd_.get();
  uint64_t read_total = 0;
  Decoder d(
      [fd, &read_total, this](char* buf, size_t n) -> Result<size_t> {
        for (;;) {
          ssize_t got = ::read(fd, buf, n);
          if (got >= 0) {
            read_total += static_cast<uint64_t>(got);
            return static_cast<size_t>(got);
          }
          if (errno != EINTR) return sys::ErrnoError(errno, "read", path_);
        }
      },
      limit_);
  Status out;
  for (;;) {
    auto next = d.Next();
    if (!next) {
      out = next.error();
      break;
    }
    if (!*next) break;
    if (auto st = each(**next); !st) {
      out = st;
      break;
    }
  }
  stats = d.Stats();
  // The bytes a whole first pass read are what every later pass reads.
  if (!fixed_ && out) {
    limit_ = read_total;
    fixed_ = true;
  }
  return out;
}

ReadResult Read(const SessionRef& ref) {
  ReadResult out;
  auto log = LogReader::Open(ref);
  if (!log) {
    out.Failure = log.error();
    return out;
  }
  out.Failure = log->Each(
      [&](Event& f) {
        out.Frames.push_back(std::move(f));
        return Status{};
      },
      out.Stats);
  return out;
}

}  // namespace wispen::fxsession
