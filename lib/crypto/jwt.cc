#include "lib/crypto/jwt.h"

#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>

#ifndef WISPEN_LIBCRYPTO_SONAME
#define WISPEN_LIBCRYPTO_SONAME "libcrypto.so.3"
#endif

namespace wispen::crypto {

namespace {

// libcrypto is loaded when the first signature is made rather than when the
// program starts: few runs sign anything, and loading it costs every start
// of every program that links this folder (the hook handler among them).
struct OpenSslApi {
  decltype(&d2i_AutoPrivateKey) d2i_auto_private_key = nullptr;
  decltype(&EVP_PKEY_is_a) pkey_is_a = nullptr;
  decltype(&EVP_PKEY_free) pkey_free = nullptr;
  decltype(&EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&EVP_DigestSignInit_ex) digest_sign_init_ex = nullptr;
  decltype(&EVP_DigestSign) digest_sign = nullptr;
  decltype(&ERR_get_error) err_get_error = nullptr;
  decltype(&ERR_clear_error) err_clear_error = nullptr;
  decltype(&ERR_error_string_n) err_error_string_n = nullptr;
  std::string error;  // why it could not be loaded; empty when it was
};

template <typename F>
void BindOpenSsl(void* lib, const char* name, F& out, std::string& error) {
  void* p = dlsym(lib, name);
  if (p == nullptr && error.empty()) error = std::string(WISPEN_LIBCRYPTO_SONAME ": no symbol ") + name;
  out = reinterpret_cast<F>(p);
}

OpenSslApi LoadOpenSsl() {
  OpenSslApi api;
  // RTLD_LOCAL keeps its symbols out of the global scope; it stays loaded
  // for the rest of the process.
  void* lib = dlopen(WISPEN_LIBCRYPTO_SONAME, RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    api.error = why != nullptr ? why : "cannot load " WISPEN_LIBCRYPTO_SONAME;
    return api;
  }
  BindOpenSsl(lib, "d2i_AutoPrivateKey", api.d2i_auto_private_key, api.error);
  BindOpenSsl(lib, "EVP_PKEY_is_a", api.pkey_is_a, api.error);
  BindOpenSsl(lib, "EVP_PKEY_free", api.pkey_free, api.error);
  BindOpenSsl(lib, "EVP_MD_CTX_new", api.md_ctx_new, api.error);
  BindOpenSsl(lib, "EVP_MD_CTX_free", api.md_ctx_free, api.error);
  BindOpenSsl(lib, "EVP_DigestSignInit_ex", api.digest_sign_init_ex, api.error);
  BindOpenSsl(lib, "EVP_DigestSign", api.digest_sign, api.error);
  BindOpenSsl(lib, "ERR_get_error", api.err_get_error, api.error);
  BindOpenSsl(lib, "ERR_clear_error", api.err_clear_error, api.error);
  BindOpenSsl(lib, "ERR_error_string_n", api.err_error_string_n, api.error);
  return api;
}

const OpenSslApi& OpenSsl() {
  static const OpenSslApi api = LoadOpenSsl();
  return api;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { OpenSsl().pkey_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { OpenSsl().md_ctx_free(c); }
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
  const OpenSslApi& ssl = OpenSsl();
  unsigned long code = ssl.err_get_error();
  ssl.err_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ssl.err_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

Result<std::string> SignRS256(std::string_view pem, std::string_view data) {
  std::optional<std::string> der = PemBlock(pem);
  if (!der) return ErrKeyNotPEM;
  const OpenSslApi& ssl = OpenSsl();
  if (!ssl.error.empty()) return errors::Errorf("sign: {}", ssl.error);
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      ssl.d2i_auto_private_key(nullptr, &p, static_cast<long>(der->size())));
  if (!key) {
    ssl.err_clear_error();
    return ErrKeyUnparsable;
  }
  if (!ssl.pkey_is_a(key.get(), "RSA")) return ErrKeyNotRSA;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(ssl.md_ctx_new());
  size_t len = 0;
  if (!ctx ||
      ssl.digest_sign_init_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(),
                              nullptr) != 1 ||
      ssl.digest_sign(ctx.get(), nullptr, &len,
                      reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return errors::Errorf("sign: {}", OpenSslError());
  }
  std::string sig(len, '\0');
  if (ssl.digest_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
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
