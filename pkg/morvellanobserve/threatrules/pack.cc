#include "pkg/morvellanobserve/threatrules/pack.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/core.h>

#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/threatrules/library.h"

namespace wispen::morvellanobserve::threatrules {

namespace fs = std::filesystem;

std::string StoreRuleID(const PackFile& file) {
  auto [head, err] = ReadHead(file.path, file.data);
  if (ValidID(head.name)) return head.name;
  std::string_view p = file.path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  auto slash = p.rfind('/');
  std::string_view base = slash == std::string_view::npos ? p : p.substr(slash + 1);
  constexpr std::string_view kSuffix = ".rule.yaml";
  if (base.ends_with(kSuffix)) base.remove_suffix(kSuffix.size());
  return std::string(base);
}

Result<std::vector<PackFile>> ReadPackDir(const fs::path& root) {
  std::vector<PackFile> out;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    auto st = fs::status(root, ec);
    if (ec || !fs::exists(st))
      return Error::FromErrno(ENOENT, fmt::format("lstat {}: no such file or directory", root.string()),
                              &sys::ErrNotExist);
    return errors::Errorf("readdirent {}: not a directory", root.string());
  }
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (ec) return errors::Errorf("open {}: {}", root.string(), ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return errors::Errorf("walk {}: {}", root.string(), ec.message());
    const fs::directory_entry& entry = *it;
    std::string name = entry.path().filename().string();
    bool is_dir = entry.is_directory(ec) && !entry.is_symlink(ec);
    if (is_dir) {
      if (name.starts_with(".")) it.disable_recursion_pending();
      continue;
    }
    std::string rel = entry.path().lexically_relative(root).generic_string();
    FileKind kind = PackFileKind(rel);
    if (kind == FileKind::kNone) continue;
    auto data = sys::ReadRegularFile(entry.path(), kPackFileMaxBytes);
    if (!data) return errors::Wrap(data.error(), "read {}", entry.path().string());
    out.push_back({rel, kind, std::move(*data)});
  }
  std::sort(out.begin(), out.end(), [](const PackFile& a, const PackFile& b) { return a.path < b.path; });
  return out;
}

namespace {

enum class Mode { kStrict, kStore };

Result<Pack> LoadPack(std::vector<PackFile> files, const std::string& dir, Mode mode) {
  Pack pack;
  pack.library = std::make_shared<Library>();
  auto shown = [&](const std::string& rel) {
    if (dir.empty()) return rel;
    return (fs::path(dir) / fs::path(rel).make_preferred()).string();
  };
  // Definitions files go to the pack's library; those set aside for a newer
  // spec open the skipped list.
  std::vector<DefinitionFile> defs;
  for (const auto& f : files)
    if (Definitions(f.kind)) defs.push_back({f.path, f.data, std::nullopt});
  std::vector<SkippedRule> set_aside;
  auto lib = NewLibrary(std::move(defs), &set_aside);
  if (!lib) {
    if (!dir.empty()) return errors::Wrap(lib.error(), "{}: definitions", dir);
    return errors::Wrap(lib.error(), "definitions");
  }
  if (*lib) pack.library = *lib;
  for (auto& s : set_aside) pack.skipped.push_back({shown(s.path), std::move(s.err)});
  std::map<std::string, std::string> claimed;  // store id -> shown path
  std::map<std::string, std::string> loaded;   // rule id -> shown path
  for (const auto& f : files) {
    if (f.kind != FileKind::kRule) continue;
    std::string path = shown(f.path);
    if (mode == Mode::kStore) {
      std::string id = StoreRuleID(f);
      if (auto it = claimed.find(id); it != claimed.end()) {
        pack.invalid.push_back(
            {path, errors::Errorf("duplicate rule id {} in {} and {}", Quote(id), it->second, path)});
        continue;
      }
      claimed.emplace(id, path);
    }
    std::optional<UnsupportedSpecError> unsupported;
    auto rule = DecodeRule(f.data, &unsupported);
    std::optional<Error> err;
    if (!rule) {
      err = errors::Wrap(rule.error(), "{}: decode", path);
    } else {
      rule->lib = pack.library;
      if (auto st = rule->Validate(&unsupported); !st) err = errors::Wrap(st.error(), "{}: validate", path);
    }
    if (err) {
      if (unsupported && errors::Is(*err, ErrUnsupportedSpec)) {
        pack.skipped.push_back({path, *unsupported});
        continue;
      }
      if (mode == Mode::kStrict) return *err;
      pack.invalid.push_back({path, *err});
      continue;
    }
    if (mode == Mode::kStrict) {
      if (auto it = loaded.find(rule->id); it != loaded.end())
        return errors::Errorf("duplicate rule id {} in {} and {}", Quote(rule->id), it->second, path);
      loaded.emplace(rule->id, path);
    }
    pack.rules.push_back(std::make_shared<Rule>(std::move(*rule)));
  }
  return pack;
}

}  // namespace

Result<Pack> LoadPackDir(const fs::path& dir) {
  auto files = ReadPackDir(dir);
  if (!files) return files.error();
  return LoadPack(std::move(*files), dir.string(), Mode::kStrict);
}

Result<Pack> LoadStoreDir(const fs::path& dir) {
  auto files = ReadPackDir(dir);
  if (!files) return files.error();
  return LoadPack(std::move(*files), dir.string(), Mode::kStore);
}

Result<Pack> LoadPackFiles(std::vector<PackFile> files) {
  std::sort(files.begin(), files.end(), [](const PackFile& a, const PackFile& b) { return a.path < b.path; });
  return LoadPack(std::move(files), "", Mode::kStrict);
}

}  // namespace wispen::morvellanobserve::threatrules
