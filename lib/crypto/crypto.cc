#include "lib/crypto/crypto.h"

#include <sys/random.h>

#if defined(__x86_64__)
#include <immintrin.h>
#if __has_include(<sys/platform/x86.h>)
// The header's inline functions return the C type _Bool, which GCC's C++
// accepts and Clang's does not; it means bool here.
#if defined(__clang__) && !defined(_Bool)
#define _Bool bool
#define WISPEN_UNDEF_BOOL
#endif
#include <sys/platform/x86.h>
#if defined(WISPEN_UNDEF_BOOL)
#undef _Bool
#undef WISPEN_UNDEF_BOOL
#endif
#endif
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "lib/crypto/crypto_detail.h"

namespace wispen::crypto {

namespace {

uint32_t LoadBig32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void Sha1Block(uint32_t h[5], const uint8_t* p) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = LoadBig32(p + 4 * i);
  for (int i = 16; i < 80; ++i) w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const uint32_t t = std::rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = std::rotl(b, 30);
    b = a;
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

#if defined(__x86_64__)
// The same compression with the processor's SHA instructions: four rounds
// per instruction, the message schedule in four more.
template <int kFunc>
[[gnu::target("sha,sse4.1"), gnu::always_inline]] inline void Sha1Rounds(__m128i& abcd,
                                                                          __m128i& saved,
                                                                          const __m128i* w,
                                                                          int from) {
  for (int i = from; i < from + 5; ++i) {
    const __m128i e = _mm_sha1nexte_epu32(saved, w[i]);
    saved = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e, kFunc);
  }
}

[[gnu::target("sha,sse4.1")]] void Sha1BlockSha(uint32_t h[5], const uint8_t* p) {
  const __m128i mask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
  const __m128i abcd_in =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
  const __m128i e_in = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
  __m128i w[20];
  for (int i = 0; i < 4; ++i) {
    w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), mask);
  }
  for (int i = 4; i < 20; ++i) {
    w[i] = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(w[i - 4], w[i - 3]), w[i - 2]),
                              w[i - 1]);
  }
  __m128i abcd = abcd_in;
  __m128i saved = abcd;
  abcd = _mm_sha1rnds4_epu32(abcd, _mm_add_epi32(e_in, w[0]), 0);
  for (int i = 1; i < 5; ++i) {
    const __m128i e = _mm_sha1nexte_epu32(saved, w[i]);
    saved = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e, 0);
  }
  Sha1Rounds<1>(abcd, saved, w, 5);
  Sha1Rounds<2>(abcd, saved, w, 10);
  Sha1Rounds<3>(abcd, saved, w, 15);
  const __m128i e_out = _mm_sha1nexte_epu32(saved, e_in);
  abcd = _mm_shuffle_epi32(_mm_add_epi32(abcd, abcd_in), 0x1B);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), abcd);
  h[4] = static_cast<uint32_t>(_mm_extract_epi32(e_out, 3));
}

bool HaveShaInstructions() {
#if defined(CPU_FEATURE_ACTIVE)
  // The C library's own reading of the processor, made at the program's
  // start: asking the compiler's runtime instead links in its constructor,
  // which reads the processor again (a few cpuid instructions, each a trap
  // to the hypervisor in a virtual machine) in every process, hashing or not.
  static const bool have = CPU_FEATURE_ACTIVE(SHA) && CPU_FEATURE_ACTIVE(SSE4_1);
#else
  static const bool have = __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
#endif
  return have;
}
#else
constexpr void (*Sha1BlockSha)(uint32_t*, const uint8_t*) = nullptr;
bool HaveShaInstructions() { return false; }
#endif

constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

void Sha256Block(uint32_t h[8], const uint8_t* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = LoadBig32(p + 4 * i);
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t s1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
    const uint32_t ch = (e & f) ^ (~e & g);
    const uint32_t t1 = k + s1 + ch + kSha256K[i] + w[i];
    const uint32_t s0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
    const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + s0 + maj;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += k;
}

#if defined(__x86_64__)
// The same compression with the processor's SHA instructions: the state is
// held as the instructions want it (A B E F and C D G H), two rounds per
// instruction, the message schedule in two more per four words.
[[gnu::target("sha,sse4.1")]] void Sha256BlockSha(uint32_t h[8], const uint8_t* p) {
  const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  const __m128i abef_in = abef;
  const __m128i cdgh_in = cdgh;
  __m128i w[16];
  for (int i = 0; i < 16; ++i) {
    if (i < 4) {
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), mask);
    } else {
      const __m128i prior = _mm_add_epi32(_mm_sha256msg1_epu32(w[i - 4], w[i - 3]),
                                          _mm_alignr_epi8(w[i - 1], w[i - 2], 4));
      w[i] = _mm_sha256msg2_epu32(prior, w[i - 1]);
    }
    const __m128i msg =
        _mm_add_epi32(w[i], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256K + 4 * i)));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(msg, 0x0E));
  }
  abef = _mm_add_epi32(abef, abef_in);
  cdgh = _mm_add_epi32(cdgh, cdgh_in);
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), hgfe);
}
#else
constexpr void (*Sha256BlockSha)(uint32_t*, const uint8_t*) = nullptr;
#endif

// MD5's compression of one 64-byte block (little-endian words).
void Md5Block(uint32_t h[4], const uint8_t* p) {
  static constexpr uint32_t kK[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
      0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
      0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
      0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
      0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
      0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
      0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
      0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
      0xeb86d391};
  static constexpr int kShift[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    m[i] = uint32_t{p[4 * i]} | uint32_t{p[4 * i + 1]} << 8 | uint32_t{p[4 * i + 2]} << 16 |
           uint32_t{p[4 * i + 3]} << 24;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    const uint32_t next = b + std::rotl(a + f + kK[i] + m[g], kShift[(i / 16) * 4 + i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

// The Merkle-Damgard walk of all three digests over input given in pieces:
// whole blocks as they fill, then the padding byte and the bit length
// (big-endian for the SHA family, little-endian for MD5) in one or two last
// blocks.
template <size_t kWords>
class BlockDigest {
 public:
  BlockDigest(const uint32_t (&init)[kWords], void (*block)(uint32_t*, const uint8_t*),
              bool big_endian)
      : block_(block), big_endian_(big_endian) {
    std::memcpy(h_, init, sizeof h_);
  }

  void Update(std::string_view data) {
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    size_t n = data.size();
    total_ += n;
    if (buffered_ > 0) {
      const size_t take = std::min(n, sizeof buffer_ - buffered_);
      std::memcpy(buffer_ + buffered_, p, take);
      buffered_ += take;
      p += take;
      n -= take;
      if (buffered_ < sizeof buffer_) return;
      block_(h_, buffer_);
      buffered_ = 0;
    }
    for (; n >= 64; n -= 64, p += 64) block_(h_, p);
    if (n > 0) std::memcpy(buffer_, p, n);
    buffered_ = n;
  }

  std::array<uint8_t, kWords * 4> Final() {
    const uint64_t bits = total_ * 8;
    uint8_t last[128] = {};
    if (buffered_ > 0) std::memcpy(last, buffer_, buffered_);
    last[buffered_] = 0x80;
    const size_t end = buffered_ + 9 <= 64 ? 64 : 128;
    for (int i = 0; i < 8; ++i) {
      const auto byte = static_cast<uint8_t>(bits >> (8 * i));
      if (big_endian_) {
        last[end - 1 - i] = byte;
      } else {
        last[end - 8 + i] = byte;
      }
    }
    block_(h_, last);
    if (end == 128) block_(h_, last + 64);
    std::array<uint8_t, kWords * 4> out{};
    for (size_t i = 0; i < kWords; ++i) {
      for (size_t k = 0; k < 4; ++k) {
        out[4 * i + k] = static_cast<uint8_t>(big_endian_ ? h_[i] >> (24 - 8 * k) : h_[i] >> (8 * k));
      }
    }
    return out;
  }

 private:
  uint32_t h_[kWords];
  void (*block_)(uint32_t*, const uint8_t*);
  bool big_endian_;
  uint8_t buffer_[64] = {};
  size_t buffered_ = 0;
  uint64_t total_ = 0;
};

constexpr uint32_t kSha1Init[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
constexpr uint32_t kSha256Init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr uint32_t kMd5Init[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

BlockDigest<5> NewSha1(bool sha_instructions) {
  return {kSha1Init, sha_instructions && HaveShaInstructions() ? Sha1BlockSha : Sha1Block, true};
}
BlockDigest<8> NewSha256(bool sha_instructions) {
  return {kSha256Init, sha_instructions && HaveShaInstructions() ? Sha256BlockSha : Sha256Block,
          true};
}

}  // namespace

namespace detail {

// The digests are computed here rather than by a shared library: loading
// and setting up one (configuration file, algorithm tables) costs a
// one-event process such as a hook call far more than the digests it needs,
// and with the processor's SHA instructions these are as fast.

Sha1Digest ShortSha1(std::string_view data, bool sha_instructions) {
  BlockDigest<5> d = NewSha1(sha_instructions);
  d.Update(data);
  return d.Final();
}

Sha256Digest ShortSha256(std::string_view data, bool sha_instructions) {
  BlockDigest<8> d = NewSha256(sha_instructions);
  d.Update(data);
  return d.Final();
}

}  // namespace detail

Sha1Digest Sha1(std::string_view data) { return detail::ShortSha1(data, true); }
Sha256Digest Sha256(std::string_view data) { return detail::ShortSha256(data, true); }
Md5Digest Md5(std::string_view data) {
  BlockDigest<4> d(kMd5Init, Md5Block, false);
  d.Update(data);
  return d.Final();
}

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  // A key longer than the block is hashed first; a shorter one is padded
  // with zeros to the block.
  uint8_t block[64] = {};
  if (key.size() > sizeof block) {
    const Sha256Digest hashed = Sha256(key);
    std::memcpy(block, hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  uint8_t pad[64];
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x36;
  BlockDigest<8> inner = NewSha256(true);
  inner.Update(std::string_view(reinterpret_cast<const char*>(pad), sizeof pad));
  inner.Update(data);
  const Sha256Digest inner_digest = inner.Final();
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x5c;
  BlockDigest<8> outer = NewSha256(true);
  outer.Update(std::string_view(reinterpret_cast<const char*>(pad), sizeof pad));
  outer.Update(std::string_view(reinterpret_cast<const char*>(inner_digest.data()),
                                inner_digest.size()));
  return outer.Final();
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
  std::optional<BlockDigest<5>> sha1;
  std::optional<BlockDigest<8>> sha256;
};

Hasher::Hasher(Algorithm algorithm) : state_(std::make_unique<State>()) {
  if (algorithm == Algorithm::kSha1) {
    state_->sha1.emplace(NewSha1(true));
  } else {
    state_->sha256.emplace(NewSha256(true));
  }
}

Hasher::~Hasher() = default;

void Hasher::Update(std::string_view data) {
  if (state_->sha1) {
    state_->sha1->Update(data);
  } else {
    state_->sha256->Update(data);
  }
}

std::string Hasher::Final() {
  if (state_->sha1) {
    const Sha1Digest d = state_->sha1->Final();
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
  }
  const Sha256Digest d = state_->sha256->Final();
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t have = 0;
  while (have < n) {
    // The kernel's source, blocking only until it is seeded at boot.
    const ssize_t got = ::getrandom(out.data() + have, n - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errors::New("random bytes: the random source failed");
    }
    have += static_cast<size_t>(got);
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
  // Every byte is read whatever the first difference; the volatile keeps
  // the compiler from ending the loop early.
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<uint8_t>(static_cast<uint8_t>(a[i]) ^ static_cast<uint8_t>(b[i]));
  }
  return diff == 0;
}

}  // namespace wispen::crypto
