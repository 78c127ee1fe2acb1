#include "internal/endpoint/morvellan/state.h"

#include <unistd.h>

#include <cerrno>
#include <type_traits>

#include "internal/atomicfile/atomicfile.h"
#include "internal/morvellan/morvellan.h"
#include "lib/crypto/crypto.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::morvellan {

namespace vc = vectorcheckpoint;

namespace {

constexpr std::string_view kConnectionFile = "wispen-connection.json";
constexpr uint64_t kMaxStateFile = 64 << 20;

std::string EncodeConnection(std::string_view org, const std::optional<vc::Origin>& origin) {
  std::string out = "{\"organization_id\":";
  json::AppendQuoted(out, org);
  if (origin) out += ",\"origin\":" + vc::EncodeOrigin(*origin);
  return out + "}";
}

std::optional<connection> DecodeConnection(std::string_view text) {
  json::ParseOptions opts;
  opts.keep_raw = true;
  auto doc = json::Parse(text, opts);
  if (!doc || !doc->is_object()) return std::nullopt;
  connection c;
  if (const json::Value* org = doc->Find("organization_id"); org && !org->is_null()) {
    if (!org->is_string()) return std::nullopt;
    c.OrganizationID = org->text();
  }
  if (const json::Value* o = doc->Find("origin"); o && !o->is_null()) {
    auto origin = vc::DecodeOrigin(o->raw());
    if (!origin) return std::nullopt;
    c.Origin = std::move(*origin);
  }
  return c;
}

bool FolderHasEntries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

Result<forwardLedger> DecodeLedger(const json::Value& v) {
  if (!v.is_object()) return errors::New("a ledger is not an object");
  forwardLedger l;
  if (const json::Value* rt = v.Find("runtime"); rt && !rt->is_null()) {
    if (!rt->is_array()) return errors::New("runtime is not a list");
    for (const json::Value& f : rt->items()) {
      if (!f.is_object()) return errors::New("a runtime entry is not an object");
      ledgerFile lf;
      auto num = [&](const char* key, auto& into) -> Status {
        const json::Value* field = f.Find(key);
        if (!field || field->is_null()) return {};
        if constexpr (std::is_same_v<std::decay_t<decltype(into)>, uint64_t>) {
          auto n = field->AsUint64();
          if (!n) return errors::Errorf("{} is not a whole number", key);
          into = *n;
        } else {
          auto n = field->AsInt64();
          if (!n) return errors::Errorf("{} is not a whole number", key);
          into = *n;
        }
        return {};
      };
      if (Status st = num("checksum", lf.Checksum); !st) return st.error();
      if (Status st = num("confirmed", lf.Confirmed); !st) return st.error();
      if (Status st = num("end", lf.End); !st) return st.error();
      l.Runtime.push_back(lf);
    }
  }
  if (const json::Value* inv = v.Find("inventory")) {
    auto list = vc::DecodeList(*inv);
    if (!list) return list.error();
    l.Inventory = std::move(*list);
  }
  if (const json::Value* lines = v.Find("lines"); lines && !lines->is_null()) {
    if (!lines->is_bool()) return errors::New("lines is not true or false");
    l.Lines = lines->AsBool();
  }
  return l;
}

}  // namespace

ConnectionState connectionState(const fs::path& data_dir,
                                const wispen::morvellan::Enrollment* enrollment) {
  if (auto bytes = sys::ReadRegularFile(data_dir / kConnectionFile, kMaxStateFile)) {
    if (auto c = DecodeConnection(*bytes); c && !c->OrganizationID.empty()) {
      return {c->OrganizationID, std::move(c), true};
    }
  }
  if (FolderHasEntries(data_dir) && enrollment && !enrollment->OrganizationID.empty()) {
    return {enrollment->OrganizationID, std::nullopt, true};
  }
  return {};
}

Status writeConnection(const fs::path& dir, std::string_view organization_id,
                       const std::optional<vc::Origin>& origin) {
  return atomicfile::Write(dir / kConnectionFile, EncodeConnection(organization_id, origin), 0600);
}

fs::path ForwardLedgerPath(const fs::path& log_path) {
  return log_path.parent_path() / "cloud-forwarded.json";
}

fs::path forwardLedgerLinesPath(const fs::path& log_path, std::string_view organization_id) {
  const crypto::Sha256Digest d = crypto::Sha256(organization_id);
  return log_path.parent_path() / ("cloud-forwarded-" + crypto::Hex(d.data(), 8) + ".jsonl");
}

std::string encodeForwardLedgers(const forwardLedgers& ledgers) {
  std::string out = "{\"organizations\":{";
  bool first = true;
  for (const auto& [org, l] : ledgers.Organizations) {
    if (!first) out += ',';
    first = false;
    json::AppendQuoted(out, org);
    out += ":{\"runtime\":[";
    for (size_t i = 0; i < l.Runtime.size(); ++i) {
      if (i) out += ',';
      out += "{\"checksum\":" + std::to_string(l.Runtime[i].Checksum) +
             ",\"confirmed\":" + std::to_string(l.Runtime[i].Confirmed) +
             ",\"end\":" + std::to_string(l.Runtime[i].End) + "}";
    }
    out += "]";
    if (!l.Inventory.empty()) out += ",\"inventory\":" + vc::EncodeList(l.Inventory);
    if (l.Lines) out += ",\"lines\":true";
    out += "}";
  }
  return out + "}}";
}

Result<forwardLedgers> loadForwardLedgers(const fs::path& log_path) {
  const fs::path path = ForwardLedgerPath(log_path);
  auto bytes = sys::ReadRegularFile(path, kMaxStateFile);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) return forwardLedgers{};
    return bytes.error();
  }
  auto bad = [&](Error cause) { return errors::Wrap(std::move(cause), "{}", path.string()); };
  json::ParseOptions opts;
  opts.keep_raw = true;
  auto doc = json::Parse(*bytes, opts);
  if (!doc) return bad(doc.error());
  if (!doc->is_object()) return bad(errors::New("not a JSON object"));
  forwardLedgers out;
  const json::Value* orgs = doc->Find("organizations");
  if (!orgs || orgs->is_null()) return out;
  if (!orgs->is_object()) return bad(errors::New("organizations is not an object"));
  for (const auto& m : orgs->members()) {
    auto l = DecodeLedger(m.value);
    if (!l) return bad(errors::Wrap(l.error(), "the ledger of {:?}", m.key));
    out.Organizations[m.key] = std::move(*l);
  }
  return out;
}

Result<forwardLedger> parseForwardLedger(std::string_view text) {
  json::ParseOptions opts;
  opts.keep_raw = true;
  auto doc = json::Parse(text, opts);
  if (!doc) return doc.error();
  return DecodeLedger(*doc);
}

Status forwardLedgers::save(const fs::path& log_path) const {
  const fs::path path = ForwardLedgerPath(log_path);
  if (Organizations.empty()) return removeIfExists(path);
  return atomicfile::Write(path, encodeForwardLedgers(*this), 0600);
}

Status removeIfExists(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return sys::ErrnoError(errno, "remove", path);
}

}  // namespace wispen::endpoint::morvellan
