// The runtime files an install changes (agent runtimes' settings, hook files
// and plug-ins): a journal that keeps each one as it was before its first
// change and records what the install left in it, and the uninstall step
// that puts back only the files the user has not edited since.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/endpoint/lifecycle/manifest.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::lifecycle {

// Watches every write to another program's file (internal/foreignfile) for
// as long as it lives; one per install command.
class RuntimeFileJournal {
 public:
  // Reads the mode's current manifest, so a reinstall keeps the original of
  // a file the user has not touched since the earlier install.
  explicit RuntimeFileJournal(bool user_mode);
  ~RuntimeFileJournal();
  RuntimeFileJournal(const RuntimeFileJournal&) = delete;
  RuntimeFileJournal& operator=(const RuntimeFileJournal&) = delete;

  // Saves the originals under <base dir>/install-originals (folder 0700,
  // files 0600) and adds every changed file, with the hash of its content
  // now, to the mode's manifest. Without a manifest (a failed install)
  // nothing is recorded.
  Status Record();

  // One changed file with its content before the install and now.
  struct Change {
    std::string Path;
    std::string Before;
    std::string After;
  };
  // The changed files in the order first written.
  std::vector<Change> Changes() const;

 private:
  struct Entry {
    std::string path;
    bool existed = false;
    std::string data;
  };
  bool user_mode_;
  std::vector<RuntimeFile> earlier_;
  std::vector<Entry> entries_;
  std::function<void(const std::filesystem::path&)> previous_;
};

// <base dir>/install-originals.
std::filesystem::path originalsDir(bool user_mode);

// What the uninstall did with one recorded runtime file.
struct RuntimeFileAction {
  enum class Kind {
    kRestored,  // unchanged since the install: put back as it was before
    kRemoved,   // unchanged and made by the install: removed
    kEdited,    // changed since the install: kept, own entries to be taken out
    kGone,      // no longer there: nothing to do
  };
  std::string Path;
  Kind What = Kind::kGone;
  std::string Before;  // the content before the install, when known
  bool HasBefore = false;
};

// For each recorded file, in order: restores or removes it when it holds
// exactly what the install left, else leaves it for in-place cleaning.
// Errors writing a file come back in `failed` as "label: cause".
std::vector<RuntimeFileAction> putBackRuntimeFiles(const std::vector<RuntimeFile>& files,
                                                   std::vector<std::string>& failed);

}  // namespace wispen::endpoint::lifecycle
