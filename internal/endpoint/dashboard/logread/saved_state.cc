// The saved state of a kept reader beside the log (see saved_state.h).
#include "internal/endpoint/dashboard/logread/saved_state.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/atomicfile/atomicfile.h"
#include "internal/endpoint/dashboard/logread/saved_mark.h"
#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::dashboard::logread {

namespace lr = logread;
using morvellanobserve::Time;

void StateWriter::T(const Time& t) {
  I(t.unix_seconds);
  I(t.nanos);
  I(t.offset_seconds);
}

Time StateReader::T() {
  Time t;
  t.unix_seconds = I();
  const int64_t nanos = I(), offset = I();
  if (nanos < 0 || nanos >= 1000000000 || offset < -86400 || offset > 86400) Fail();
  if (!ok()) return Time{};
  t.nanos = static_cast<int32_t>(nanos);
  t.offset_seconds = static_cast<int32_t>(offset);
  return t;
}

namespace {

// The SHA-256 (hex) of the block of `fd` before `end`; nullopt when it
// cannot be read whole.
std::optional<std::string> BlockBefore(int fd, uint64_t end) {
  const uint64_t from = end - std::min<uint64_t>(end, lr::kSavedMarkBlockBytes);
  std::string block(static_cast<size_t>(end - from), '\0');
  if (!block.empty() && !sys::ReadAllAt(fd, block.data(), block.size(), from)) return std::nullopt;
  return crypto::Sha256Hex(block);
}

// The most files a state names: the files a view reads.
constexpr uint64_t kMostFiles = 64;

}  // namespace

bool WriteTrackedFiles(StateWriter& w, const lr::TrackedFiles& marks, const std::map<uint32_t, int>& archive_of,
                       uint32_t first) {
  if (!marks.valid || marks.opened.fds.size() != marks.files.size()) return false;
  w.U(marks.next_id);
  w.U(first);
  w.U(marks.files.size());
  for (size_t i = 0; i < marks.files.size(); ++i) {
    const lr::TrackedFiles::File& f = marks.files[i];
    auto archive = archive_of.find(f.id);
    if (!marks.opened.fds[i] || archive == archive_of.end()) return false;
    auto hash = BlockBefore(marks.opened.fds[i].get(), f.end);
    if (!hash) return false;
    w.U(f.id);
    w.U(f.dev);
    w.U(f.ino);
    w.U(f.end);
    w.I(f.lines);
    w.S(f.tail);
    w.S(*hash);
    w.I(archive->second);
  }
  return true;
}

bool ReadTrackedFiles(StateReader& r, const fs::path& log_path, lr::TrackedFiles& marks,
                      std::map<uint32_t, int>& archive_of, uint32_t& first) {
  marks = lr::TrackedFiles{};
  archive_of.clear();
  const uint64_t next_id = r.U();
  const uint64_t first_id = r.U();
  const size_t n = r.Count(kMostFiles);
  if (!r.ok() || n == 0 || next_id > UINT32_MAX || first_id > next_id) return false;
  auto opened = lr::OpenSources(lr::EventSources(log_path));
  if (!opened) return false;
  std::vector<struct stat> st(opened->fds.size());
  for (size_t k = 0; k < opened->fds.size(); ++k)
    if (opened->fds[k] && ::fstat(opened->fds[k].get(), &st[k]) != 0) return false;
  for (size_t i = 0; i < n; ++i) {
    lr::TrackedFiles::File f;
    const uint64_t id = r.U();
    f.dev = r.U();
    f.ino = r.U();
    f.end = r.U();
    f.lines = r.I();
    f.tail = r.S();
    const std::string hash = r.S();
    const int64_t archive = r.I();
    if (!r.ok() || id >= next_id || f.lines < 0 || f.tail.size() > f.end || archive < 0 || archive > 1000)
      return false;
    // Ids rise by one, oldest first.
    if (i > 0 && id != marks.files.back().id + 1) return false;
    f.id = static_cast<uint32_t>(id);
    size_t k = 0;
    while (k < opened->fds.size() && !(opened->fds[k] && static_cast<uint64_t>(st[k].st_dev) == f.dev &&
                                       static_cast<uint64_t>(st[k].st_ino) == f.ino))
      ++k;
    if (k == opened->fds.size() || static_cast<uint64_t>(st[k].st_size) < f.end) return false;
    auto now = BlockBefore(opened->fds[k].get(), f.end);
    if (!now || *now != hash) return false;
    archive_of[f.id] = static_cast<int>(archive);
    marks.files.push_back(std::move(f));
    marks.opened.sources.push_back(opened->sources[k]);
    marks.opened.fds.push_back(std::move(opened->fds[k]));
  }
  marks.next_id = static_cast<uint32_t>(next_id);
  marks.valid = true;
  first = static_cast<uint32_t>(first_id);
  return true;
}

uint64_t MarksProgress(const lr::TrackedFiles& marks) {
  uint64_t at = marks.next_id;
  for (const auto& f : marks.files) at += f.end + f.id;
  return at;
}

bool StateSchedule::Due(uint64_t now_at, bool closing) {
  if (newer || (saved && now_at == progress)) return false;
  const auto now = std::chrono::steady_clock::now();
  if (attempted && !closing && now - at < kEvery) return false;
  attempted = true;
  at = now;
  return true;
}

void StateSchedule::Saved(uint64_t now_at) {
  saved = true;
  progress = now_at;
  at = std::chrono::steady_clock::now();
}

namespace {

// What the names of the states of `view` beside the log start with.
std::string ViewStatePrefix(const fs::path& log_path, std::string_view view) {
  return log_path.filename().string() + "." + std::string(view) + "-view-";
}

// Removes the states of `view` beyond the kViewStatesKept last saved: the
// regular files of this user whose names are those of its states.
void PruneViewStates(const fs::path& log_path, std::string_view view) {
  const std::string prefix = ViewStatePrefix(log_path, view);
  const fs::path dir = log_path.parent_path().empty() ? fs::path(".") : log_path.parent_path();
  std::vector<std::pair<int64_t, fs::path>> states;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".state")) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    states.emplace_back(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, it->path());
  }
  if (states.size() <= kViewStatesKept) return;
  std::sort(states.begin(), states.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = kViewStatesKept; i < states.size(); ++i) fs::remove(states[i].second, ec);
}

}  // namespace

fs::path ViewStatePath(const fs::path& log_path, std::string_view view, std::string_view key) {
  return log_path.parent_path() /
         (ViewStatePrefix(log_path, view) + crypto::Sha256Hex(key).substr(0, 16) + ".state");
}

std::function<void(const fs::path&)> stateHashed;

std::function<Status(const fs::path&, std::string_view)> writeViewState =
    [](const fs::path& path, std::string_view bytes) { return atomicfile::Write(path, bytes, 0600); };

namespace {

// What a state file starts with, before its version, the body's hash and
// the body.
constexpr std::string_view kMagic = "wispen view state\n";
// The most bytes a state file holds.
constexpr uint64_t kMaxStateBytes = uint64_t{2} << 30;

}  // namespace

bool SaveViewState(const fs::path& log_path, std::string_view view, std::string_view key, uint64_t version,
                   std::string_view body) {
  StateWriter w;
  w.bytes() = std::string(kMagic);
  w.U(version);
  w.S(crypto::Sha256Hex(body));
  std::string bytes = std::move(w.bytes());
  bytes.append(body);
  if (!writeViewState(ViewStatePath(log_path, view, key), bytes)) return false;
  PruneViewStates(log_path, view);
  return true;
}

namespace {

// How many bytes of `text`, a state file's bytes, its header takes, once
// the header names `version` and the rest's SHA-256; 0 otherwise
// (`newer` set for a later version).
size_t CheckedHeader(std::string_view text, uint64_t version, bool& newer) {
  newer = false;
  if (!text.starts_with(kMagic)) return 0;
  const std::string_view rest = text.substr(kMagic.size());
  StateReader r(rest);
  const uint64_t saved = r.U();
  const std::string hash = r.S();
  if (!r.ok()) return 0;
  newer = saved > version;
  if (saved != version) return 0;
  const size_t head = kMagic.size() + (rest.size() - r.Rest().size());
  if (crypto::Sha256Hex(text.substr(head)) != hash) return 0;
  return head;
}

}  // namespace

std::optional<std::string> LoadViewState(const fs::path& log_path, std::string_view view, std::string_view key,
                                         uint64_t version, bool& newer) {
  newer = false;
  auto text = lr::ReadOwnStateFile(ViewStatePath(log_path, view, key), kMaxStateBytes);
  if (!text) return std::nullopt;
  const size_t head = CheckedHeader(*text, version, newer);
  if (head == 0) return std::nullopt;
  // The body in place: no second copy of a large state.
  text->erase(0, head);
  return text;
}

namespace {

// The SHA-256 (hex) of the `n` bytes of `fd` from `at`, read a window at a
// time so that a large state is never in memory whole; nullopt when they
// cannot all be read.
std::optional<std::string> HashOfRange(int fd, uint64_t at, uint64_t n) {
  crypto::Hasher h(crypto::Hasher::Algorithm::kSha256);
  std::string window(static_cast<size_t>(std::min<uint64_t>(n, StateBody::kWindow)), '\0');
  for (uint64_t done = 0; done < n;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, window.size()));
    if (!sys::ReadAllAt(fd, window.data(), want, at + done)) return std::nullopt;
    h.Update(std::string_view(window.data(), want));
    done += want;
  }
  const std::string digest = h.Final();
  return crypto::Hex(reinterpret_cast<const uint8_t*>(digest.data()), digest.size());
}

// The most bytes a state file's header takes: its magic, two numbers and
// a hash.
constexpr uint64_t kMostHeaderBytes = 256;

// The state file at `path`, open, with `st` its fstat: nullopt when it is
// missing, cannot be opened or examined, is not this user's, or others may
// read or write it.
std::optional<sys::Fd> OpenOwnState(const fs::path& path, struct stat& st) {
  bool missing = false;
  auto fd = OpenLogFile(path, missing);
  if (!fd || missing) return std::nullopt;
  if (::fstat(fd->get(), &st) != 0) return std::nullopt;
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return std::nullopt;
  return std::move(*fd);
}

}  // namespace

std::optional<StateBody> LoadViewStateBody(const fs::path& log_path, std::string_view view,
                                           std::string_view key, uint64_t version, bool& newer) {
  newer = false;
  const fs::path path = ViewStatePath(log_path, view, key);
  struct stat st {};
  auto fd = OpenOwnState(path, st);
  if (!fd || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size == 0 || size > kMaxStateBytes) return std::nullopt;
  std::string head(static_cast<size_t>(std::min(size, kMostHeaderBytes)), '\0');
  if (!sys::ReadAllAt(fd->get(), head.data(), head.size(), 0) || !head.starts_with(kMagic))
    return std::nullopt;
  StateReader r(std::string_view(head).substr(kMagic.size()));
  const uint64_t saved = r.U();
  std::string hash = r.S();
  if (!r.ok()) return std::nullopt;
  newer = saved > version;
  if (saved != version) return std::nullopt;
  const uint64_t start = head.size() - r.Rest().size();
  // A first pass only hashes the body; the body is then read again as it
  // is decoded, and trusted once that second reading hashes alike.
  auto now = HashOfRange(fd->get(), start, size - start);
  if (!now || *now != hash) return std::nullopt;
  if (stateHashed) stateHashed(path);
  return StateBody::Windowed(std::move(*fd), start, size - start, std::move(hash), st);
}

// Where a windowed body is read from and what it must hash to, and the
// thread that reads it into memory (at `into`, `length` bytes) ahead of
// its reader. The thread alone writes the bytes past `filled` and feeds
// the hasher until it ends; the reader reads only the bytes before
// `filled`.
struct StateBody::Source {
  sys::Fd fd;
  uint64_t at = 0;  // where the body starts in the file
  std::string sha256_hex;
  struct stat st {};  // the file when it was first hashed
  crypto::Hasher hasher{crypto::Hasher::Algorithm::kSha256};
  char* into = nullptr;
  size_t length = 0;
  std::atomic<size_t> filled{0};
  std::mutex mu;
  std::condition_variable cv;
  size_t wanted = 0;    // the most bytes the reader asked for
  bool stop = false;    // the body goes: the thread is to end
  bool failed = false;  // the file could not be read, or the hash is spent
  std::thread reading;

  // The thread's work: windows read and hashed in order, at most
  // kWindowsAhead beyond what the reader asked for.
  void Read() {
    for (;;) {
      size_t from = 0;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] {
          return stop || filled.load(std::memory_order_relaxed) < std::min(length, wanted + kWindowsAhead * kWindow);
        });
        if (stop) return;
        from = filled.load(std::memory_order_relaxed);
      }
      const size_t want = std::min(length - from, kWindow);
      if (!sys::ReadAllAt(fd.get(), into + from, want, at + from)) {
        std::lock_guard lock(mu);
        failed = true;
        cv.notify_all();
        return;
      }
      hasher.Update(std::string_view(into + from, want));
      std::lock_guard lock(mu);
      filled.store(from + want, std::memory_order_release);
      cv.notify_all();
      if (from + want == length) return;
    }
  }
};

void StateBody::StopReading() {
  if (source_ == nullptr || !source_->reading.joinable()) return;
  {
    std::lock_guard lock(source_->mu);
    source_->stop = true;
    source_->cv.notify_all();
  }
  source_->reading.join();
}

size_t StateBody::filled() const {
  return source_ != nullptr ? source_->filled.load(std::memory_order_acquire) : filled_;
}

StateBody::StateBody(StateBody&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      filled_(std::exchange(other.filled_, 0)),
      given_back_(std::exchange(other.given_back_, 0)),
      source_(std::move(other.source_)) {}

StateBody& StateBody::operator=(StateBody&& other) noexcept {
  if (this == &other) return *this;
  StopReading();
  if (base_ != nullptr) ::munmap(base_, mapped_);
  base_ = std::exchange(other.base_, nullptr);
  mapped_ = std::exchange(other.mapped_, 0);
  data_ = std::exchange(other.data_, nullptr);
  length_ = std::exchange(other.length_, 0);
  filled_ = std::exchange(other.filled_, 0);
  given_back_ = std::exchange(other.given_back_, 0);
  source_ = std::move(other.source_);
  return *this;
}

StateBody::~StateBody() {
  StopReading();
  if (base_ != nullptr) ::munmap(base_, mapped_);
}

std::optional<StateBody> StateBody::Read(int fd, uint64_t at, uint64_t n) {
  StateBody b;
  if (n == 0) return b;
  // Memory of its own, so that its pages go back to the system as they
  // are read past, whatever the allocator does with freed memory.
  void* base = ::mmap(nullptr, static_cast<size_t>(n), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return std::nullopt;
  b.base_ = static_cast<char*>(base);
  b.mapped_ = static_cast<size_t>(n);
  b.data_ = b.base_;
  b.length_ = static_cast<size_t>(n);
  size_t have = 0;
  while (have < n) {
    const ssize_t got = ::pread(fd, b.base_ + have, static_cast<size_t>(n - have), static_cast<off_t>(at + have));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    have += static_cast<size_t>(got);
  }
  b.filled_ = b.length_;
  return b;
}

std::optional<StateBody> StateBody::Of(std::string_view bytes) {
  StateBody b;
  if (bytes.empty()) return b;
  void* base = ::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return std::nullopt;
  b.base_ = static_cast<char*>(base);
  b.mapped_ = bytes.size();
  b.data_ = b.base_;
  b.length_ = bytes.size();
  std::memcpy(b.base_, bytes.data(), bytes.size());
  b.filled_ = b.length_;
  return b;
}

std::optional<StateBody> StateBody::Windowed(sys::Fd fd, uint64_t at, uint64_t n,
                                             std::string sha256_hex, const struct stat& st) {
  StateBody b;
  b.source_ = std::make_unique<Source>();
  b.source_->fd = std::move(fd);
  b.source_->at = at;
  b.source_->sha256_hex = std::move(sha256_hex);
  b.source_->st = st;
  if (n == 0) return b;
  // Reserved, not yet in memory: pages come in as windows are read.
  void* base = ::mmap(nullptr, static_cast<size_t>(n), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return std::nullopt;
  b.base_ = static_cast<char*>(base);
  b.mapped_ = static_cast<size_t>(n);
  b.data_ = b.base_;
  b.length_ = static_cast<size_t>(n);
  Source& s = *b.source_;
  s.into = b.base_;
  s.length = b.length_;
  try {
    s.reading = std::thread([&s] { s.Read(); });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return b;
}

bool StateBody::Fill(size_t n) {
  n = std::min(n, length_);
  // Of a windowed body, where the reader has come to is told to the thread
  // even when it has read that far already, so that it stays a window ahead.
  if (source_ == nullptr) return n <= filled_;
  return FillMore(n);
}

bool StateBody::FillMore(size_t n) {
  if (source_ == nullptr) return false;
  Source& s = *source_;
  std::unique_lock lock(s.mu);
  if (n > s.wanted) {
    s.wanted = n;
    s.cv.notify_all();
  }
  s.cv.wait(lock, [&] { return s.failed || s.stop || s.filled.load(std::memory_order_relaxed) >= n; });
  return s.filled.load(std::memory_order_relaxed) >= n;
}

bool StateBody::Whole() {
  if (source_ == nullptr) return true;
  if (filled() != length_) return false;
  // Read whole: the thread has ended, or is about to.
  if (source_->reading.joinable()) source_->reading.join();
  if (source_->failed) return false;
  const std::string digest = source_->hasher.Final();
  source_->failed = true;  // the hasher is spent: asked again, not trusted
  if (crypto::Hex(reinterpret_cast<const uint8_t*>(digest.data()), digest.size()) !=
      source_->sha256_hex)
    return false;
  // The same file, unchanged since it was first hashed: a file rewritten
  // in place between the two readings is not trusted even were its bytes
  // to hash alike again.
  struct stat now {};
  const struct stat& was = source_->st;
  if (::fstat(source_->fd.get(), &now) != 0) return false;
  const bool same =
      now.st_dev == was.st_dev && now.st_ino == was.st_ino && now.st_size == was.st_size &&
      now.st_mtim.tv_sec == was.st_mtim.tv_sec && now.st_mtim.tv_nsec == was.st_mtim.tv_nsec &&
      now.st_ctim.tv_sec == was.st_ctim.tv_sec && now.st_ctim.tv_nsec == was.st_ctim.tv_nsec &&
      now.st_uid == was.st_uid && now.st_mode == was.st_mode;
  if (!same) return false;
  source_->failed = false;
  source_.reset();
  filled_ = length_;
  return true;
}

void StateBody::DropFront(size_t n) {
  n = std::min(n, length_);
  data_ += n;
  length_ -= n;
}

void StateBody::GiveBackBefore(const char* at) {
  if (base_ == nullptr || at < data_ || at > data_ + length_) return;
  static const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t upto = static_cast<size_t>(at - base_) / page * page;
  if (upto <= given_back_) return;
  if (::madvise(base_ + given_back_, upto - given_back_, MADV_DONTNEED) == 0) given_back_ = upto;
}

uint64_t StateReader::Left() const {
  if (body_ == nullptr) return Rest().size();
  return static_cast<uint64_t>(body_->bytes().data() + body_->bytes().size() - Rest().data());
}

void StateReader::FillFor(uint64_t n) {
  const char* at = Rest().data();
  const bool was_ok = ok();
  const auto offset = static_cast<size_t>(at - body_->bytes().data());
  const bool filled = body_->Fill(offset + static_cast<size_t>(std::min(n, Left())));
  // The plain reader beneath goes on to the end of what is in memory.
  static_cast<statebytes::Reader&>(*this) =
      statebytes::Reader(std::string_view(at, body_->filled() - offset));
  if (!was_ok || !filled) Fail();
}

size_t StateReader::Count(uint64_t most) {
  const uint64_t n = U();
  // Checked against what is left of the whole body, as a reader of the
  // body in memory whole checks it.
  if (!ok() || n > Left() || n > most) {
    Fail();
    return 0;
  }
  return static_cast<size_t>(n);
}

std::string_view StateReader::Take(uint64_t n) {
  if (!ok() || n > Left()) {
    Fail();
    return {};
  }
  Need(n);
  return statebytes::Reader::Take(n);
}

bool StateReader::Done() {
  if (!statebytes::Reader::Done()) return false;
  return body_ == nullptr || (body_->filled() == body_->bytes().size() && body_->Whole());
}

void StateReader::GiveBack() {
  last_given_ = Rest().data();
  body_->GiveBackBefore(last_given_);
}

}  // namespace wispen::endpoint::dashboard::logread

namespace wispen::endpoint::dashboard::logread {

namespace {

// What a state with a tail starts with, before its version, the body's
// hash, the body's length, the body and the tail.
constexpr std::string_view kTailMagic = "wispen view state with tail\n";

}  // namespace

bool SaveViewState(const fs::path& log_path, std::string_view view, std::string_view key, uint64_t version,
                   std::string_view body, std::string_view tail) {
  StateWriter w;
  w.bytes() = std::string(kTailMagic);
  w.U(version);
  w.S(crypto::Sha256Hex(body));
  w.U(body.size());
  std::string bytes = std::move(w.bytes());
  bytes.reserve(bytes.size() + body.size() + tail.size());
  bytes.append(body);
  bytes.append(tail);
  if (!writeViewState(ViewStatePath(log_path, view, key), bytes)) return false;
  PruneViewStates(log_path, view);
  return true;
}

std::optional<StateBody> LoadViewState(const fs::path& log_path, std::string_view view, std::string_view key,
                                       uint64_t version, bool& newer, StateTail& tail) {
  newer = false;
  const fs::path path = ViewStatePath(log_path, view, key);
  struct stat st {};
  auto fd = OpenOwnState(path, st);
  if (!fd) return std::nullopt;
  const auto file_size = static_cast<uint64_t>(st.st_size);
  if (file_size > kMaxStateBytes) return std::nullopt;
  auto read_at = [&](uint64_t at, uint64_t n, std::string& out) {
    out.resize(static_cast<size_t>(n));
    size_t have = 0;
    while (have < n) {
      const ssize_t got = ::pread(fd->get(), out.data() + have, n - have, static_cast<off_t>(at + have));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      have += static_cast<size_t>(got);
    }
    return true;
  };
  // The header: the magic, two numbers and a hash, well within a few
  // hundred bytes.
  std::string head;
  if (!read_at(0, std::min<uint64_t>(file_size, 256), head) || !head.starts_with(kTailMagic)) return std::nullopt;
  StateReader r(std::string_view(head).substr(kTailMagic.size()));
  const uint64_t saved = r.U();
  const std::string hash = r.S();
  const uint64_t body_size = r.U();
  if (!r.ok()) return std::nullopt;
  newer = saved > version;
  if (saved != version) return std::nullopt;
  StateWriter w;
  w.U(saved);
  w.S(hash);
  w.U(body_size);
  const uint64_t body_start = kTailMagic.size() + w.bytes().size();
  if (body_size > file_size - body_start) return std::nullopt;
  // Hashed first a window at a time, then read again as it is decoded
  // (StateBody::Windowed), through a descriptor of its own.
  auto now = HashOfRange(fd->get(), body_start, body_size);
  if (!now || *now != hash) return std::nullopt;
  if (stateHashed) stateHashed(path);
  sys::Fd own(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
  if (!own) return std::nullopt;
  auto body = StateBody::Windowed(std::move(own), body_start, body_size, hash, st);
  if (!body) return std::nullopt;
  tail.start = body_start + body_size;
  tail.size = file_size - tail.start;
  tail.fd = std::move(*fd);
  return body;
}

}  // namespace wispen::endpoint::dashboard::logread
