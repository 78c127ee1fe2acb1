// The saved state of a kept reader of the log, beside it between runs: the
// bytes of a state (StateWriter, StateReader), the files read named by
// their device, inode, read position and the SHA-256 of the block before
// it, and the state file itself (versioned, hashed, owner-only, atomic).
// Knows nothing of what a state holds besides its files.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/endpoint/dashboard/logread/logread.h"
#include "lib/statebytes/statebytes.h"

namespace wispen::endpoint::dashboard::logread {

// The bytes of a state, written in order and read back in the same order.
class StateWriter : public statebytes::Writer {
 public:
  void T(const morvellanobserve::Time& t);
};

// A loaded state's body in memory of its own, which a reader gives back to
// the system page by page as it goes past (StateReader::GiveBackRead):
// loading a large state then holds little more than what is decoded from
// it, rather than the whole body beside it. A body loaded from a state
// file is read from the file a window at a time, a few windows ahead of
// its reader on a thread of its own, and hashed again as it goes (so the
// reading and hashing overlap the decoding): it is trusted only once it
// has been read whole, its hash is the one the file's header names, and
// the file is the same file of the same size and times as when it was
// first hashed (Whole()).
class StateBody {
 public:
  StateBody() = default;
  StateBody(StateBody&& other) noexcept;
  StateBody& operator=(StateBody&& other) noexcept;
  StateBody(const StateBody&) = delete;
  StateBody& operator=(const StateBody&) = delete;
  ~StateBody();

  // `n` bytes of `fd` from `at`; nullopt when they cannot all be read.
  static std::optional<StateBody> Read(int fd, uint64_t at, uint64_t n);
  // A body holding `bytes` (for tests and small states).
  static std::optional<StateBody> Of(std::string_view bytes);
  // The `n` bytes of `fd` from `at`, read as they are reached (Fill); they
  // are to hash to `sha256_hex` and the file, as `st` saw it, to stay as
  // it is.
  static std::optional<StateBody> Windowed(sys::Fd fd, uint64_t at, uint64_t n,
                                           std::string sha256_hex, const struct stat& st);

  // The body's place in memory: of a windowed body only the first
  // filled() bytes have been read (the rest reads as zeros).
  std::string_view bytes() const { return {data_, length_}; }
  size_t filled() const;
  // Waits until at least the first `n` bytes are in memory (or all of
  // them); false when the file cannot be read.
  bool Fill(size_t n);
  // Whether the body was read whole and may be trusted (see above); always
  // true of a body read at once.
  bool Whole();
  // Drops the first `n` bytes (a header read and checked).
  void DropFront(size_t n);
  // Gives back the whole pages before `at`, a place in bytes(): they are
  // not to be read again (they read as zeros then).
  void GiveBackBefore(const char* at);

  // How many bytes a windowed body reads from its file at once, and how
  // many windows it reads ahead of what its reader asked for.
  static constexpr size_t kWindow = size_t{1} << 20;
  static constexpr size_t kWindowsAhead = 1;

 private:
  struct Source;
  bool FillMore(size_t n);
  // Stops the thread reading a windowed body's file, if any.
  void StopReading();
  char* base_ = nullptr;  // the mapping's page-aligned start
  size_t mapped_ = 0;     // its length
  const char* data_ = nullptr;
  size_t length_ = 0;
  size_t filled_ = 0;               // the bytes of data_ in memory
  size_t given_back_ = 0;           // the bytes from base_ given back
  std::unique_ptr<Source> source_;  // the file of a windowed body
};

// Reads what a StateWriter wrote; any read past the end or of a value out
// of its range makes the reader fail for good (ok() false) and gives zero.
// A reader of a windowed body reads it on from its file as it goes: what
// it has not read yet is past its end for the plain reader beneath, so a
// read that does not pass through here fails rather than reads bytes not
// yet loaded.
class StateReader : public statebytes::Reader {
 public:
  using statebytes::Reader::Reader;
  // Reads `body`, which GiveBackRead gives back as the reading goes on.
  explicit StateReader(StateBody& body)
      : statebytes::Reader(body.bytes().substr(0, body.filled())),
        body_(&body),
        last_given_(body.bytes().data()) {}
  uint64_t U() {
    Need(kLongestNumber);
    return statebytes::Reader::U();
  }
  int64_t I() {
    Need(kLongestNumber);
    return statebytes::Reader::I();
  }
  int32_t I32() {
    Need(kLongestNumber);
    return statebytes::Reader::I32();
  }
  bool B() {
    Need(kLongestNumber);
    return statebytes::Reader::B();
  }
  double D() {
    Need(kLongestNumber);
    return statebytes::Reader::D();
  }
  std::string S() { return std::string(Take(U())); }
  size_t Count(uint64_t most = UINT64_MAX);
  std::string_view Take(uint64_t n);
  // Read whole and without a failure, and of a windowed body, the body is
  // the one its file was first hashed as (StateBody::Whole).
  bool Done();
  morvellanobserve::Time T();
  // Gives back what was read of the body so far, once a few pages are
  // past: no view of the bytes read before may be held across it (the
  // texts S() gives are copies). Does nothing without a body.
  void GiveBackRead() {
    if (body_ != nullptr && Rest().data() - last_given_ >= kGiveBackStep) GiveBack();
  }

 private:
  static constexpr ptrdiff_t kGiveBackStep = ptrdiff_t{1} << 20;
  // The most bytes a number takes.
  static constexpr uint64_t kLongestNumber = 10;
  // What is left of the body past where the reader stands, read or not.
  uint64_t Left() const;
  // Makes the next `n` bytes (or all that are left) readable.
  void Need(uint64_t n) {
    // The body may have been read on past what this reader sees.
    if (body_ != nullptr && Rest().size() < n &&
        Rest().data() + Rest().size() != body_->bytes().data() + body_->bytes().size())
      FillFor(n);
  }
  void FillFor(uint64_t n);
  void GiveBack();
  StateBody* body_ = nullptr;
  const char* last_given_ = nullptr;
};

// The files a kept view read (`marks`, open) with the archive number each
// had then (`archive_of`) and the first file its pass reads (`first`);
// false when a file's last block cannot be read.
bool WriteTrackedFiles(StateWriter& w, const logread::TrackedFiles& marks, const std::map<uint32_t, int>& archive_of,
                       uint32_t first);
// The saved files as marks ReadTracked reads on from, each opened again
// from among the log's files by its device and inode: false when one is
// gone, shorter than where the read stopped, or holds another block
// before it.
bool ReadTrackedFiles(StateReader& r, const fs::path& log_path, logread::TrackedFiles& marks,
                      std::map<uint32_t, int>& archive_of, uint32_t& first);

// How far a kept view's marks have read: what changes when a read reads
// anything.
uint64_t MarksProgress(const logread::TrackedFiles& marks);

// When a kept view saves its state: once a read has settled, on its first
// read, then at most every kEvery while the log grows (a save costs about
// what the state holds), and when the view goes; never over a later
// version's state.
struct StateSchedule {
  static constexpr std::chrono::seconds kEvery{30};
  bool tried = false;  // the saved state was looked for
  bool newer = false;  // a later version's state is there: left alone
  bool saved = false;
  bool attempted = false;  // a save was tried (and `at` is when)
  uint64_t progress = 0;   // MarksProgress when saved or loaded
  std::chrono::steady_clock::time_point at;
  // Whether a view whose marks are at `progress` saves now.
  bool Due(uint64_t progress, bool closing);
  // The state on disk is the view's at `progress` (saved or loaded).
  void Saved(uint64_t progress);
  // The state being written, on a thread of its own so that the answer
  // the save follows does not wait for the disk: a view waits for it
  // before it writes again and when it goes.
  std::future<bool> writing;
  void WaitForWrite() {
    if (writing.valid()) writing.wait();
  }
  StateSchedule() = default;
  StateSchedule(const StateSchedule&) = delete;
  StateSchedule& operator=(const StateSchedule&) = delete;
  ~StateSchedule() { WaitForWrite(); }
};

// Where the state of the view `view` over the query known by `key` (see
// SaveKeptState) of the log at `log_path` is kept: beside it, as
// "<log name>.<view>-view-<16 hex digits of the key's SHA-256>.state".
fs::path ViewStatePath(const fs::path& log_path, std::string_view view, std::string_view key);

// How many states of one view are kept beside the log (the landing page
// asks for two session lists; a state may hold a tenth of the log's size):
// saving another removes the least recently saved.
inline constexpr size_t kViewStatesKept = 2;

// Writes a state file (0600, through a temporary file and a rename); tests
// set a failing one to see a full disk.
extern std::function<Status(const fs::path&, std::string_view)> writeViewState;

// Called with a state file's path once its body has been hashed and before
// it is read again to be decoded; tests set one to change the file then.
extern std::function<void(const fs::path&)> stateHashed;

// Saves `body` as the state of `view` over the query known by `key`,
// version `version`: a header naming the version and the body's SHA-256,
// then the body; then removes the states of the view beyond the
// kViewStatesKept last saved. False when the write fails (no file is left
// then; a state saved before stays).
bool SaveViewState(const fs::path& log_path, std::string_view view, std::string_view key, uint64_t version,
                   std::string_view body);

// The body of the saved state of `view` when it is of `version`, whole
// (its hash holds), and a file of this user's that no one else may read
// or write (ReadOwnStateFile); nullopt otherwise. `newer` is set for a
// state of a later version, which is left for the program that wrote it.
std::optional<std::string> LoadViewState(const fs::path& log_path, std::string_view view, std::string_view key,
                                         uint64_t version, bool& newer);
// The same body in memory a reader gives back as it goes (StateBody).
std::optional<StateBody> LoadViewStateBody(const fs::path& log_path, std::string_view view, std::string_view key,
                                           uint64_t version, bool& newer);

// A state's part that is not read with it: bytes a view reads from where
// they lie in the state file, when it needs them, and checks itself (the
// body names their hashes).
struct StateTail {
  sys::Fd fd;          // the state file, open
  uint64_t start = 0;  // where the tail starts in it
  uint64_t size = 0;
};
// SaveViewState with a tail after the body (a header of its own: one kind
// of state is not read as the other).
bool SaveViewState(const fs::path& log_path, std::string_view view, std::string_view key, uint64_t version,
                   std::string_view body, std::string_view tail);
// LoadViewState of a state saved with a tail: the body, read and checked
// as LoadViewState checks it, and the file left open in `tail` with where
// the tail lies; the tail itself is not read here.
std::optional<StateBody> LoadViewState(const fs::path& log_path, std::string_view view, std::string_view key,
                                       uint64_t version, bool& newer, StateTail& tail);

}  // namespace wispen::endpoint::dashboard::logread
