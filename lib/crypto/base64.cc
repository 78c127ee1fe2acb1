// Base64 in its standard and URL-safe forms; no cryptography library.
#include <string>
#include <string_view>

#include "lib/crypto/jwt.h"

namespace wispen::crypto {

namespace {


constexpr char kBase64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Base64EncodeWith(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

int Base64StdValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsBase64Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string Base64Encode(std::string_view bytes) { return Base64EncodeWith(bytes, kBase64Std, true); }

std::string Base64URLEncode(std::string_view bytes) { return Base64EncodeWith(bytes, kBase64Url, false); }

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;     // characters in the current group
  int padding = 0;  // "=" seen in the current group
  bool done = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (IsBase64Space(c)) continue;
    auto bad = [&] { return errors::Errorf("illegal base64 data at input byte {}", i); };
    if (done) return bad();
    if (c == '=') {
      if (have < 2) return bad();
      ++padding;
      ++have;
      acc <<= 6;
    } else {
      int v = Base64StdValue(c);
      if (v < 0 || padding > 0) return bad();
      acc = acc << 6 | static_cast<uint32_t>(v);
      ++have;
    }
    if (have == 4) {
      out += static_cast<char>(acc >> 16);
      if (padding < 2) out += static_cast<char>((acc >> 8) & 255);
      if (padding < 1) out += static_cast<char>(acc & 255);
      done = padding > 0;
      acc = 0;
      have = 0;
      padding = 0;
    }
  }
  if (have != 0) return errors::Errorf("illegal base64 data at input byte {}", text.size());
  return out;
}

}  // namespace wispen::crypto
