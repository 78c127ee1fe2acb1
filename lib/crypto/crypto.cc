#include "lib/crypto/crypto.h"

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>

namespace wispen::crypto {

namespace {

// A failing digest call means OpenSSL itself is broken (out of memory or a
// missing default provider); no input can cause it.
[[noreturn]] void Fatal(const char* what) {
  fmt::print(stderr, "crypto: {} failed\n", what);
  std::abort();
}

template <size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, std::string_view data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    Fatal("digest");
  }
  return out;
}

// The algorithm fetched once for the process: a digest given the built-in
// EVP_sha1() handle looks the implementation up again on every call.
const EVP_MD* Fetched(const char* name, const EVP_MD* fallback) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md != nullptr ? md : fallback;
}

const EVP_MD* Sha1Md() {
  static const EVP_MD* md = Fetched("SHA1", EVP_sha1());
  return md;
}
const EVP_MD* Sha256Md() {
  static const EVP_MD* md = Fetched("SHA256", EVP_sha256());
  return md;
}
const EVP_MD* Md5Md() {
  static const EVP_MD* md = Fetched("MD5", EVP_md5());
  return md;
}

}  // namespace

Sha1Digest Sha1(std::string_view data) { return Digest<20>(Sha1Md(), data); }
Sha256Digest Sha256(std::string_view data) { return Digest<32>(Sha256Md(), data); }
Md5Digest Md5(std::string_view data) { return Digest<16>(Md5Md(), data); }

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  Sha256Digest out{};
  unsigned int len = 0;
  // HMAC takes the key length as int; longer keys are hashed first by the
  // standard, which keeps the result the same for any length we can pass.
  if (key.size() > static_cast<size_t>(INT_MAX)) Fatal("HMAC key length");
  static const unsigned char kEmpty = 0;
  const void* key_ptr = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  const auto* data_ptr =
      data.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(data.data());
  if (HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), data_ptr, data.size(), out.data(),
           &len) == nullptr ||
      len != out.size()) {
    Fatal("HMAC");
  }
  return out;
}

std::string Hex(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) { return Hex(Sha256(data)); }

struct Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(Algorithm algorithm) : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  const EVP_MD* md = algorithm == Algorithm::kSha1 ? Sha1Md() : Sha256Md();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, md, nullptr) != 1) {
    Fatal("digest init");
  }
}

Hasher::~Hasher() = default;

void Hasher::Update(std::string_view data) {
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) Fatal("digest update");
}

std::string Hasher::Final() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out, &len) != 1) Fatal("digest final");
  return std::string(reinterpret_cast<const char*>(out), len);
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  if (n > static_cast<size_t>(INT_MAX)) return errors::New("random bytes: request too large");
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return errors::New("random bytes: the random source failed");
  }
  return out;
}

UuidBytes Uuid5(const UuidBytes& name_space, std::string_view name) {
  // One digest call over the name space and the name.
  std::string data;
  data.reserve(name_space.size() + name.size());
  data.append(reinterpret_cast<const char*>(name_space.data()), name_space.size());
  data.append(name);
  const Sha1Digest digest = Sha1(data);
  UuidBytes out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(digest[i]);
  out[6] = static_cast<uint8_t>((out[6] & 0x0F) | 0x50);
  out[8] = static_cast<uint8_t>((out[8] & 0x3F) | 0x80);
  return out;
}

std::string FormatUuid(const UuidBytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(36, '-');
  size_t at = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // the dashes
    out[at++] = kDigits[b[i] >> 4];
    out[at++] = kDigits[b[i] & 0xF];
  }
  return out;
}

std::optional<UuidBytes> ParseUuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  UuidBytes out{};
  size_t j = 0;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[j++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace wispen::crypto
