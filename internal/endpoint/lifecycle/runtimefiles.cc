#include "internal/endpoint/lifecycle/runtimefiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "internal/atomicfile/atomicfile.h"
#include "internal/runtimelog/config/config.h"
#include "internal/foreignfile/foreignfile.h"
#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::lifecycle {

namespace fs = std::filesystem;

fs::path originalsDir(bool user_mode) { return runtimelog::config::BaseDir(user_mode) / "install-originals"; }

namespace {

// The saved copy's name: a digest of the path, so a reinstall finds it again.
fs::path OriginalPathFor(bool user_mode, const std::string& path) {
  return originalsDir(user_mode) / crypto::Sha256Hex(path).substr(0, 24);
}

}  // namespace

RuntimeFileJournal::RuntimeFileJournal(bool user_mode) : user_mode_(user_mode) {
  if (auto m = ReadManifest(user_mode)) earlier_ = m->RuntimeFiles;
  previous_ = foreignfile::beforeWrite;
  foreignfile::beforeWrite = [this](const fs::path& target) {
    const std::string path = target.string();
    for (const Entry& e : entries_) {
      if (e.path == path) return;
    }
    Entry e;
    e.path = path;
    if (auto bytes = foreignfile::Read(target)) {
      e.existed = true;
      e.data = std::move(*bytes);
    }
    entries_.push_back(std::move(e));
  };
}

RuntimeFileJournal::~RuntimeFileJournal() { foreignfile::beforeWrite = previous_; }

std::vector<RuntimeFileJournal::Change> RuntimeFileJournal::Changes() const {
  std::vector<Change> out;
  for (const Entry& e : entries_) {
    auto now = foreignfile::Read(e.path);
    out.push_back({e.path, e.data, now ? *now : std::string()});
  }
  return out;
}

Status RuntimeFileJournal::Record() {
  if (entries_.empty()) return {};
  auto manifest = ReadManifest(user_mode_);
  if (!manifest) {
    if (errors::Is(manifest.error(), sys::ErrNotExist)) return {};
    return manifest.error();
  }
  std::vector<RuntimeFile> files;
  for (const Entry& e : entries_) {
    auto now = foreignfile::Read(e.path);
    if (!now) continue;  // taken away again by a later step
    RuntimeFile f;
    f.Path = e.path;
    f.Existed = e.existed;
    f.Sha256 = crypto::Sha256Hex(*now);
    // A file that still holds what the earlier install left keeps that
    // install's original: it is the file as the user had it.
    auto earlier = std::find_if(earlier_.begin(), earlier_.end(),
                                [&](const RuntimeFile& r) { return r.Path == e.path; });
    if (earlier != earlier_.end() && crypto::Sha256Hex(e.data) == earlier->Sha256 &&
        (!earlier->Existed || sys::ReadFile(earlier->Original))) {
      f.Existed = earlier->Existed;
      f.Original = earlier->Original;
    } else if (e.existed) {
      if (auto st = sys::MkdirAll(originalsDir(user_mode_), 0700); !st) return st;
      f.Original = OriginalPathFor(user_mode_, e.path).string();
      if (auto st = atomicfile::Write(f.Original, e.data, 0600); !st) return st;
    }
    files.push_back(std::move(f));
  }
  // Files of the earlier install that this one did not touch stay recorded.
  for (const RuntimeFile& r : earlier_) {
    if (std::none_of(files.begin(), files.end(),
                     [&](const RuntimeFile& f) { return f.Path == r.Path; })) {
      files.push_back(r);
    }
  }
  manifest->RuntimeFiles = std::move(files);
  auto written = writeManifest(user_mode_, *manifest);
  if (!written) return written.error();
  return {};
}

std::vector<RuntimeFileAction> putBackRuntimeFiles(const std::vector<RuntimeFile>& files,
                                                   std::vector<std::string>& failed) {
  std::vector<RuntimeFileAction> out;
  for (const RuntimeFile& f : files) {
    RuntimeFileAction a;
    a.Path = f.Path;
    std::optional<std::string> before;
    if (f.Existed) {
      if (auto bytes = sys::ReadFile(f.Original)) before = std::move(*bytes);
    }
    a.HasBefore = before.has_value();
    if (before) a.Before = *before;
    auto now = foreignfile::Read(f.Path);
    if (!now) {
      a.What = RuntimeFileAction::Kind::kGone;
      out.push_back(std::move(a));
      continue;
    }
    const bool untouched = crypto::Sha256Hex(*now) == f.Sha256;
    if (untouched && !f.Existed) {
      if (::unlink(f.Path.c_str()) != 0 && errno != ENOENT) {
        failed.push_back("remove " + f.Path + ": " + std::strerror(errno));
        a.What = RuntimeFileAction::Kind::kEdited;
      } else {
        a.What = RuntimeFileAction::Kind::kRemoved;
      }
    } else if (untouched && before) {
      if (Status st = foreignfile::Write(f.Path, *before, 0600); !st) {
        failed.push_back("restore " + f.Path + ": " + st.error().Message());
        a.What = RuntimeFileAction::Kind::kEdited;
      } else {
        a.What = RuntimeFileAction::Kind::kRestored;
      }
    } else {
      a.What = RuntimeFileAction::Kind::kEdited;
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace wispen::endpoint::lifecycle
