// devkit subcommands over lens files and the lens store.
#include <filesystem>
#include <istream>
#include <ostream>
#include <system_error>

#include "internal/endpoint/dashboard/lenses.h"
#include "internal/lensstore/lensstore.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/lens/lens_manifest.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

namespace db = endpoint::dashboard;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLensUsage =
    "usage: lens check FILE | lens frame (ID | --file FILE) | lens lint FILE | lens install FILE [--force] | "
    "lens remove ID | lens list  (each with --user|--system)";

// A lens file's bytes for the lint: anything up to a generous cap, so an
// oversized lens still gets its size finding.
constexpr uint64_t kLintReadCap = 256ull << 20;

}  // namespace

// lens check FILE: exit 0 for a valid lens file, else the joined messages.
Status RunLens(std::span<const std::string> raw, std::istream&, std::ostream& out) {
  std::vector<std::string> args;
  bool user_mode = true, mode_set = false, force = false;
  std::string file;
  bool have_file = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const std::string& a = raw[i];
    if ((a == "--user" || a == "--system") && !mode_set) {
      user_mode = a == "--user";
      mode_set = true;
    } else if (a == "--force") {
      force = true;
    } else if (a == "--file" && i + 1 < raw.size()) {
      file = raw[++i];
      have_file = true;
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) return errors::New(std::string(kLensUsage));
  const std::string& sub = args[0];
  fs::path store = lensstore::Dir(user_mode);

  if (sub == "check" && args.size() == 2) {
    // Read a little past the limit so an oversized file still gets the size
    // message rather than a read error.
    auto bytes = sys::ReadRegularFile(args[1], morvellanobserve::kMaxLensBytes + 1);
    if (!bytes) {
      std::error_code ec;
      auto size = std::filesystem::file_size(args[1], ec);
      if (!errors::Is(bytes.error(), sys::ErrTooLarge) || ec) return bytes.error();
      return errors::Errorf("lens is {} bytes, over the {}-byte limit", size,
                            morvellanobserve::kMaxLensBytes);
    }
    auto check = morvellanobserve::CheckLensFile(*bytes);
    if (check.error) return *check.error;
    return {};
  }
  if (sub == "frame" && (args.size() == 2) != have_file) {
    std::vector<fs::path> files;
    std::string id;
    if (have_file) {
      auto bytes = sys::ReadRegularFile(file, morvellanobserve::kMaxLensBytes + 1);
      if (!bytes) return bytes.error();
      auto check = morvellanobserve::CheckLensFile(*bytes);
      if (check.error) return errors::Wrap(*check.error, "lens {}", file);
      id = check.manifest->id;
      files.push_back(file);
    } else {
      id = args[1];
    }
    auto reg = db::NewLensRegistry(files, store);
    if (!reg) return reg.error();
    auto answer = reg->serveLensFrame("GET", std::string(db::kLensFramePrefix) + id);
    if (answer.status == 404) return errors::New("404 page not found");
    if (answer.status != 200) {
      auto parsed = json::Parse(answer.body);
      const json::Value* e = parsed ? parsed->Find("error") : nullptr;
      return errors::New(e != nullptr && e->is_string() ? e->text() : answer.body);
    }
    out << answer.body;
    return {};
  }
  if (sub == "lint" && args.size() == 2) {
    auto bytes = sys::ReadRegularFile(args[1], kLintReadCap);
    if (!bytes) return bytes.error();
    out << lensstore::EncodeLintFindings(lensstore::Lint(*bytes)) << "\n";
    return {};
  }
  if (sub == "install" && args.size() == 2) {
    auto builtins = db::BuiltinLensIDs();
    if (!builtins) return builtins.error();
    auto r = lensstore::Install(store, args[1], *builtins, force);
    if (!r) return r.error();
    json::Writer w;
    w.BeginObject();
    w.Key("replaced");
    w.Int(r->replaced);
    w.Key("id");
    w.String(r->lens.Manifest.id);
    w.Key("version");
    w.Int(r->lens.Manifest.version);
    w.Key("path");
    w.String(r->lens.Path.string());
    w.EndObject();
    out << w.Take() << "\n";
    return {};
  }
  if (sub == "remove" && args.size() == 2) {
    auto r = lensstore::Remove(store, args[1]);
    if (!r) return r.error();
    out << r->string() << "\n";
    return {};
  }
  if (sub == "list" && args.size() == 1) {
    auto r = lensstore::List(store);
    if (!r) return r.error();
    json::Writer w;
    w.BeginObject();
    w.Key("lenses");
    w.BeginArray();
    for (const auto& l : r->lenses) {
      w.BeginObject();
      w.Key("id");
      w.String(l.Manifest.id);
      w.Key("version");
      w.Int(l.Manifest.version);
      w.Key("path");
      w.String(l.Path.string());
      w.EndObject();
    }
    w.EndArray();
    w.Key("problems");
    w.BeginArray();
    for (const auto& p : r->problems) {
      w.BeginObject();
      w.Key("path");
      w.String(p.Path.string());
      w.Key("error");
      w.String(p.Err.Message());
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    out << w.Take() << "\n";
    return {};
  }
  return errors::New(std::string(kLensUsage));
}

}  // namespace wispen::devkit
