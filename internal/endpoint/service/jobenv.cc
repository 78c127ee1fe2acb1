// The scheduled job's environment file: a JSON object whose "env" member
// maps variable names to values, written beside a Windows task definition
// and read back by the hidden --job-env flag of the scheduled commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/endpoint/service/service.h"
#include "internal/endpoint/service/service_detail.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::endpoint::service {

namespace detail {

namespace {

struct jobEnvFile {
  std::map<std::string, std::string> Env;
};
constexpr auto JsonFields(json::Tag<jobEnvFile>) {
  return json::List{json::Field{"env", &jobEnvFile::Env}};
}

}  // namespace

std::string encodeJobEnvFile(const std::map<std::string, std::string>& env) {
  return json::Marshal(jobEnvFile{env}, json::WriteOptions{.indent = true}) + "\n";
}


constexpr size_t kMaxJobEnvBytes = 1 << 20;

namespace {

constexpr int kMaxDepth = 512;

// A strict reader of one JSON text that keeps only what the job file needs.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  Result<JobEnv> Document() {
    Ws();
    JobEnv env;
    if (Literal("null")) {
      // A null document decodes to nothing.
    } else if (Peek() == '{') {
      if (auto st = TopObject(&env); !st) return st.error();
    } else if (AtEnd()) {
      return errors::New("unexpected end of JSON input");
    } else {
      return errors::New("the document is not a JSON object");
    }
    Ws();
    if (!AtEnd()) return Fail("invalid character after top-level value");
    return env;
  }

 private:
  bool AtEnd() const { return pos_ >= in_.size(); }
  char Peek() const { return AtEnd() ? '\0' : in_[pos_]; }
  void Ws() {
    while (!AtEnd() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool Literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  Error Fail(std::string_view what) const {
    if (AtEnd()) return errors::New("unexpected end of JSON input");
    return errors::Errorf("{} at offset {}", what, pos_);
  }

  static bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  }

  errors::Status TopObject(JobEnv* env) {
    ++pos_;  // '{'
    Ws();
    if (Peek() == '}') {
      ++pos_;
      return {};
    }
    bool exact_seen = false;
    for (;;) {
      Ws();
      if (Peek() != '"') return Fail("invalid character looking for beginning of object key");
      std::string key;
      if (auto st = String(&key); !st) return st;
      Ws();
      if (Peek() != ':') return Fail("invalid character after object key");
      ++pos_;
      Ws();
      bool exact = key == "env";
      // An exact "env" wins over other spellings; among equals the last wins.
      if (exact || (!exact_seen && EqualFold(key, "env"))) {
        JobEnv value;
        if (auto st = EnvValue(&value); !st) return st;
        *env = std::move(value);
        exact_seen = exact_seen || exact;
      } else {
        if (auto st = Skip(0); !st) return st;
      }
      Ws();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == '}') {
        ++pos_;
        return {};
      }
      return Fail("invalid character after object key:value pair");
    }
  }

  errors::Status EnvValue(JobEnv* env) {
    if (Literal("null")) return {};
    if (Peek() != '{') return Fail("member \"env\" is not an object of names to values");
    ++pos_;
    Ws();
    if (Peek() == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      Ws();
      if (Peek() != '"') return Fail("invalid character looking for beginning of object key");
      std::string name;
      if (auto st = String(&name); !st) return st;
      Ws();
      if (Peek() != ':') return Fail("invalid character after object key");
      ++pos_;
      Ws();
      if (Peek() != '"') {
        return Fail(fmt::format("value of {} in \"env\" is not a text", textquote::Quote(name)));
      }
      std::string value;
      if (auto st = String(&value); !st) return st;
      (*env)[name] = std::move(value);
      Ws();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == '}') {
        ++pos_;
        return {};
      }
      return Fail("invalid character after object key:value pair");
    }
  }

  // Skips any value.
  errors::Status Skip(int depth) {
    if (depth > kMaxDepth) return Fail("exceeded max depth");
    Ws();
    char c = Peek();
    if (c == '"') {
      std::string ignored;
      return String(&ignored);
    }
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++pos_;
      Ws();
      if (Peek() == close) {
        ++pos_;
        return {};
      }
      for (;;) {
        Ws();
        if (c == '{') {
          if (Peek() != '"') return Fail("invalid character looking for beginning of object key");
          std::string ignored;
          if (auto st = String(&ignored); !st) return st;
          Ws();
          if (Peek() != ':') return Fail("invalid character after object key");
          ++pos_;
        }
        if (auto st = Skip(depth + 1); !st) return st;
        Ws();
        if (Peek() == ',') {
          ++pos_;
          continue;
        }
        if (Peek() == close) {
          ++pos_;
          return {};
        }
        return Fail("invalid character after value");
      }
    }
    if (Literal("true") || Literal("false") || Literal("null")) return {};
    return Number();
  }

  errors::Status Number() {
    size_t start = pos_;
    if (Peek() == '-') ++pos_;
    auto digits = [&] {
      size_t s = pos_;
      while (!AtEnd() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
      return pos_ - s;
    };
    if (Peek() == '0') {
      ++pos_;
    } else if (digits() == 0) {
      pos_ = start;
      return Fail("invalid character looking for beginning of value");
    }
    if (Peek() == '.') {
      ++pos_;
      if (digits() == 0) return Fail("invalid character in numeric literal");
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (digits() == 0) return Fail("invalid character in exponent of numeric literal");
    }
    return {};
  }

  static void AppendRune(std::string* out, uint32_t r) {
    if (r < 0x80) {
      out->push_back(static_cast<char>(r));
    } else if (r < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (r >> 6)));
      out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (r >> 12)));
      out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (r >> 18)));
      out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
  }

  bool Hex4(uint32_t* out) {
    if (pos_ + 4 > in_.size()) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = in_[pos_ + static_cast<size_t>(i)];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    pos_ += 4;
    *out = v;
    return true;
  }

  // Length of the valid UTF-8 sequence at pos_, or 0.
  size_t Utf8Length() const {
    auto b = [&](size_t i) { return static_cast<unsigned char>(in_[pos_ + i]); };
    unsigned char c = b(0);
    size_t left = in_.size() - pos_;
    auto cont = [&](size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (c == 0xE0 && b(1) < 0xA0) return 0;
      if (c == 0xED && b(1) > 0x9F) return 0;
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (c == 0xF0 && b(1) < 0x90) return 0;
      if (c == 0xF4 && b(1) > 0x8F) return 0;
      return 4;
    }
    return 0;
  }

  errors::Status String(std::string* out) {
    ++pos_;  // opening quote
    for (;;) {
      if (AtEnd()) return Fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return Fail("invalid character in string literal");
      if (c == '\\') {
        ++pos_;
        if (AtEnd()) return Fail("unterminated string");
        char e = in_[pos_++];
        switch (e) {
          case '"':
          case '\\':
          case '/':
            out->push_back(e);
            break;
          case 'b':
            out->push_back('\b');
            break;
          case 'f':
            out->push_back('\f');
            break;
          case 'n':
            out->push_back('\n');
            break;
          case 'r':
            out->push_back('\r');
            break;
          case 't':
            out->push_back('\t');
            break;
          case 'u': {
            uint32_t r;
            if (!Hex4(&r)) return Fail("invalid character in \\u escape");
            if (r >= 0xD800 && r < 0xDC00) {
              uint32_t lo;
              size_t save = pos_;
              if (in_.substr(pos_, 2) == "\\u" && (pos_ += 2, Hex4(&lo)) && lo >= 0xDC00 &&
                  lo < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                pos_ = save;
                r = 0xFFFD;
              }
            } else if (r >= 0xDC00 && r < 0xE000) {
              r = 0xFFFD;
            }
            AppendRune(out, r);
            break;
          }
          default:
            --pos_;
            return Fail("invalid escape in string literal");
        }
        continue;
      }
      if (c < 0x80) {
        out->push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      size_t n = Utf8Length();
      if (n == 0) {
        AppendRune(out, 0xFFFD);
        ++pos_;
      } else {
        out->append(in_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

Result<JobEnv> ParseJobEnv(std::string_view bytes) { return Reader(bytes).Document(); }

errors::Status CheckJobEnvOwner(const std::filesystem::path& path, unsigned owner_uid, unsigned mode,
                        unsigned euid) {
  if (owner_uid != euid && owner_uid != 0) {
    return errors::Errorf("job environment file {} is owned by uid {}, not by this user or root",
                          path.string(), owner_uid);
  }
  if (mode & (S_IWGRP | S_IWOTH)) {
    return errors::Errorf("job environment file {} is writable by group or others (mode {:04o})",
                          path.string(), mode & 07777);
  }
  return {};
}

}  // namespace detail

Result<std::map<std::string, std::string>> ReadJobEnvFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return errors::Wrap(sys::ErrNotRegular, "open {}", path.string());
    return sys::ErrnoError(errno, "open", path);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return sys::ErrnoError(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return errors::Wrap(sys::ErrNotRegular, "open {}", path.string());
  if (auto ok = detail::CheckJobEnvOwner(path, st.st_uid, st.st_mode, ::geteuid()); !ok) {
    return ok.error();
  }
  if (static_cast<uint64_t>(st.st_size) > detail::kMaxJobEnvBytes) {
    return errors::Wrap(sys::ErrTooLarge, "read {}", path.string());
  }
  std::string bytes;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return sys::ErrnoError(errno, "read", path);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > detail::kMaxJobEnvBytes) {
      return errors::Wrap(sys::ErrTooLarge, "read {}", path.string());
    }
  }
  auto env = detail::ParseJobEnv(bytes);
  if (!env) {
    return errors::Wrap(env.error(), "read the scheduled job environment {}", path.string());
  }
  return env;
}

}  // namespace wispen::endpoint::service
