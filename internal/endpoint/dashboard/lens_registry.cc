// The lens registry, the frame route and the prelude injection.
#include <algorithm>
#include <cctype>

#include "internal/endpoint/dashboard/lenses.h"
#include "internal/lensstore/lensstore.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::dashboard {

namespace mo = morvellanobserve;

constexpr auto JsonFields(json::Tag<LensInfo>) {
  return json::List{json::Field{"id", &LensInfo::id}, json::Field{"title", &LensInfo::title},
                    json::Field{"description", &LensInfo::description, json::kOmitEmpty},
                    json::Field{"icon", &LensInfo::icon, json::kOmitEmpty},
                    json::Field{"version", &LensInfo::version},
                    json::Field{"source", &LensInfo::source}};
}
constexpr auto JsonFields(json::Tag<LensListResponse>) {
  return json::List{json::Field{"lenses", &LensListResponse::lenses}};
}

namespace {

LensInfo infoOf(const mo::LensManifestV1& m, std::string_view source) {
  return LensInfo{m.id, m.title, m.description, m.icon, m.version, std::string(source)};
}

// The theme every lens can use for a look consistent with the dashboard.
constexpr std::string_view kLensTheme =
    ":root{--wispen-text:#111827;--wispen-muted:#6b7280;--wispen-line:rgba(0, 0, 0, 0.1);"
    "--wispen-panel-soft:#f9fafb;--wispen-accent:#036aa2;--wispen-accent-soft:#e2f0f8;"
    "--wispen-danger:#b91c1c;--wispen-warn:#92400e;--wispen-ok:#047857;"
    "--wispen-font-sans:\"Familjen Grotesk\", ui-sans-serif, system-ui, sans-serif;"
    "--wispen-font-mono:ui-monospace, SFMono-Regular, Menlo, Monaco, Consolas, monospace}";

std::string jsonError(std::string_view text) {
  std::string out = "{\"error\":";
  json::AppendQuoted(out, text);
  out += "}\n";
  return out;
}

FrameAnswer errorAnswer(int status, std::string_view text) {
  FrameAnswer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json"}};
  a.body = jsonError(text);
  return a;
}

FrameAnswer notFound() {
  FrameAnswer a;
  a.status = 404;
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  a.body = "404 page not found\n";
  return a;
}

}  // namespace

Result<std::string> lens::document() const {
  if (path.empty()) return html;
  auto bytes = sys::ReadRegularFile(path, mo::kMaxLensBytes + 1);
  if (!bytes) return bytes.error();
  auto check = mo::CheckLensFile(*bytes);
  if (check.error) return *check.error;
  if (check.manifest->id != info.id) {
    return errors::Errorf("lens now declares id {:?}, not {:?}", check.manifest->id, info.id);
  }
  return std::move(*bytes);
}

Status lensRegistry::add(lens l) {
  std::string id = l.info.id;
  if (byID.contains(id)) return errors::Errorf("lens id {:?} is already taken", id);
  byID.emplace(id, std::move(l));
  order.push_back(id);
  std::sort(order.begin(), order.end());
  return {};
}

Status lensRegistry::addLensFiles(const std::vector<std::filesystem::path>& paths) {
  for (const auto& p : paths) {
    auto bytes = sys::ReadRegularFile(p, mo::kMaxLensBytes + 1);
    if (!bytes) return bytes.error();
    auto check = mo::CheckLensFile(*bytes);
    if (check.error) return errors::Wrap(*check.error, "lens {}", p.string());
    if (auto st = add(lens{infoOf(*check.manifest, "file"), "", p}); !st) {
      return errors::Wrap(st.error(), "lens {}", p.string());
    }
  }
  return {};
}

LensListResponse lensRegistry::list() const {
  LensListResponse out;
  for (const auto& id : order) out.lenses.push_back(byID.at(id).info);
  if (!storeDir.empty()) {
    auto listing = lensstore::List(storeDir);
    if (listing) {
      for (const auto& l : listing->lenses) {
        if (byID.contains(l.Manifest.id)) continue;
        out.lenses.push_back(infoOf(l.Manifest, "store"));
      }
    }
  }
  return out;
}

FrameAnswer lensRegistry::serveLensFrame(std::string_view method, std::string_view path) const {
  if (method != "GET" && method != "HEAD") return errorAnswer(405, "method not allowed");
  std::string_view id = path;
  if (id.starts_with(kLensFramePrefix)) id.remove_prefix(kLensFramePrefix.size());
  std::string document;
  if (auto it = byID.find(std::string(id)); it != byID.end()) {
    auto doc = it->second.document();
    if (!doc) return errorAnswer(500, errors::Wrap(doc.error(), "lens {}", std::string(id)).Message());
    document = std::move(*doc);
  } else {
    if (storeDir.empty() || !mo::ValidLensID(id)) return notFound();
    auto read = lensstore::Read(storeDir, id);
    if (!read) {
      if (errors::Is(read.error(), sys::ErrNotExist)) return notFound();
      return errorAnswer(500, errors::Wrap(read.error(), "lens {}", std::string(id)).Message());
    }
    document = std::move(read->bytes);
  }
  FrameAnswer a;
  a.headers = {{"Content-Security-Policy", std::string(kLensFrameCSP)},
               {"Content-Type", "text/html; charset=utf-8"},
               {"Cache-Control", "no-store"},
               {"Cross-Origin-Resource-Policy", "same-origin"},
               {"X-DNS-Prefetch-Control", "off"}};
  a.drop_headers = {"X-Frame-Options"};
  if (method == "GET") a.body = withLensPrelude(document);
  return a;
}

Result<lensRegistry> loadBuiltinLenses(const std::vector<EmbeddedLensFile>& files) {
  lensRegistry reg;
  for (const auto& f : files) {
    std::string_view name = f.name;
    if (!name.starts_with("lenses/") || !name.ends_with(lensstore::kLensSuffix)) continue;
    auto check = mo::CheckLensFile(f.bytes);
    if (check.error) return errors::Wrap(*check.error, "built-in lens {}", std::string(name));
    std::string base(name.substr(name.rfind('/') + 1));
    std::string want = check.manifest->id + std::string(lensstore::kLensSuffix);
    if (base != want) {
      return errors::Errorf("built-in lens {} declares id {:?}; name the file {}", std::string(name),
                            check.manifest->id, want);
    }
    if (auto st = reg.add(lens{infoOf(*check.manifest, "builtin"), std::string(f.bytes), {}}); !st) {
      return st.error();
    }
  }
  return reg;
}

Result<lensRegistry> NewLensRegistry(const std::vector<std::filesystem::path>& lens_files,
                                     const std::filesystem::path& store_dir) {
  auto reg = loadBuiltinLenses(EmbeddedLensFiles());
  if (!reg) return reg.error();
  if (auto st = reg->addLensFiles(lens_files); !st) return st.error();
  reg->storeDir = store_dir;
  return reg;
}

Result<std::vector<LensInfo>> BuiltinLenses() {
  auto reg = loadBuiltinLenses(EmbeddedLensFiles());
  if (!reg) return reg.error();
  return reg->list().lenses;
}

bool BuiltinLensManifest(std::string_view id, mo::LensManifestV1* manifest) {
  if (!mo::ValidLensID(id)) return false;
  std::string name = "lenses/" + std::string(id) + std::string(lensstore::kLensSuffix);
  for (const auto& f : EmbeddedLensFiles()) {
    if (f.name != name) continue;
    auto check = mo::CheckLensFile(f.bytes);
    if (check.error) return false;
    if (manifest) *manifest = *check.manifest;
    return true;
  }
  return false;
}

Result<std::set<std::string>> BuiltinLensIDs() {
  auto infos = BuiltinLenses();
  if (!infos) return infos.error();
  std::set<std::string> out;
  for (const auto& i : *infos) out.insert(i.id);
  return out;
}

std::string withLensPrelude(std::string_view document) {
  if (document.size() > 2 && document.starts_with("\xEF\xBB\xBF")) document.remove_prefix(3);
  std::string_view script = LensPreludeScript();
  std::string block;
  block.reserve(kLensTheme.size() + script.size() + 128);
  block += "<style>";
  block += kLensTheme;
  block += "</style><meta http-equiv=\"x-dns-prefetch-control\" content=\"off\"><script>";
  block += script;
  block += "</script>";

  std::string_view rest = document;
  size_t lead = rest.find_first_not_of(" \t\r\n");
  rest = lead == std::string_view::npos ? std::string_view() : rest.substr(lead);
  std::string out;
  out.reserve(document.size() + block.size());
  if (rest.size() >= 9 && sys::EqualFold(rest.substr(0, 9), "<!doctype")) {
    size_t gt = rest.find('>');
    if (gt != std::string_view::npos) {
      out.append(rest.substr(0, gt + 1));
      out += block;
      out.append(rest.substr(gt + 1));
      return out;
    }
  }
  out += block;
  out.append(document);
  return out;
}

std::string EncodeLensList(const LensListResponse& response) { return json::Marshal(response); }

}  // namespace wispen::endpoint::dashboard
