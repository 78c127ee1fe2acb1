#include "lib/crypto/jwt.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>

namespace wispen::crypto {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view in, const char* alphabet, bool pad) {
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

int StdValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The Base64 body of the first "-----BEGIN x-----" ... "-----END x-----"
// block, decoded; nullopt when there is none or it does not decode.
std::optional<std::string> PemBlock(std::string_view pem) {
  size_t begin = pem.find("-----BEGIN ");
  if (begin == std::string_view::npos) return std::nullopt;
  size_t label_end = pem.find("-----", begin + 11);
  if (label_end == std::string_view::npos) return std::nullopt;
  std::string_view label = pem.substr(begin + 11, label_end - begin - 11);
  size_t body = label_end + 5;
  std::string end_line = "-----END " + std::string(label) + "-----";
  size_t end = pem.find(end_line, body);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view text = pem.substr(body, end - body);
  // Encrypted keys carry "Name: value" headers before a blank line.
  if (text.find(':') != std::string_view::npos) {
    size_t blank = text.find("\n\n");
    if (blank == std::string_view::npos) blank = text.find("\r\n\r\n");
    if (blank == std::string_view::npos) return std::nullopt;
    text.remove_prefix(blank);
  }
  auto der = Base64Decode(text);
  if (!der) return std::nullopt;
  return std::move(*der);
}

std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return Encode(bytes, kStd, true); }

std::string Base64URLEncode(std::string_view bytes) { return Encode(bytes, kUrl, false); }

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;     // characters in the current group
  int padding = 0;  // "=" seen in the current group
  bool done = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (IsSpace(c)) continue;
    auto bad = [&] { return errors::Errorf("illegal base64 data at input byte {}", i); };
    if (done) return bad();
    if (c == '=') {
      if (have < 2) return bad();
      ++padding;
      ++have;
      acc <<= 6;
    } else {
      int v = StdValue(c);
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

Result<std::string> SignRS256(std::string_view pem, std::string_view data) {
  std::optional<std::string> der = PemBlock(pem);
  if (!der) return ErrKeyNotPEM;
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der->size())));
  if (!key) {
    ERR_clear_error();
    return ErrKeyUnparsable;
  }
  if (!EVP_PKEY_is_a(key.get(), "RSA")) return ErrKeyNotRSA;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  size_t len = 0;
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) !=
          1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return errors::Errorf("sign: {}", OpenSslError());
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return errors::Errorf("sign: {}", OpenSslError());
  }
  sig.resize(len);
  return sig;
}

Result<std::string> SignJwtRS256(std::string_view pem, std::string_view claims_json) {
  std::string signing_input =
      Base64URLEncode(R"({"alg":"RS256","typ":"JWT"})") + "." + Base64URLEncode(claims_json);
  auto sig = SignRS256(pem, signing_input);
  if (!sig) return sig.error();
  return signing_input + "." + Base64URLEncode(*sig);
}

}  // namespace wispen::crypto
