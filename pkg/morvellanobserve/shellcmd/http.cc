// HTTP client arguments: which words of curl, wget and HTTPie-style clients
// name files that are sent, which carry inline request data, and where a
// download lands.
#include <algorithm>
#include <array>

#include "pkg/morvellanobserve/shellcmd/shellcmd_detail.h"

namespace wispen::morvellanobserve::shellcmd::detail {
namespace {

constexpr std::array<std::string_view, 135> kCurlValueLongs{
    "--abstract-unix-socket",
    "--alt-svc",
    "--aws-sigv4",
    "--cacert",
    "--capath",
    "--cert",
    "--cert-type",
    "--ciphers",
    "--config",
    "--connect-timeout",
    "--connect-to",
    "--continue-at",
    "--cookie",
    "--cookie-jar",
    "--create-file-mode",
    "--curves",
    "--data",
    "--data-ascii",
    "--data-binary",
    "--data-raw",
    "--data-urlencode",
    "--delegation",
    "--dns-interface",
    "--dns-ipv4-addr",
    "--dns-ipv6-addr",
    "--dns-servers",
    "--doh-url",
    "--dump-header",
    "--ech",
    "--egd-file",
    "--engine",
    "--etag-compare",
    "--etag-save",
    "--expect100-timeout",
    "--form",
    "--form-string",
    "--ftp-account",
    "--ftp-alternative-to-user",
    "--ftp-method",
    "--ftp-port",
    "--ftp-ssl-ccc-mode",
    "--happy-eyeballs-timeout-ms",
    "--haproxy-clientip",
    "--header",
    "--hostpubmd5",
    "--hostpubsha256",
    "--hsts",
    "--interface",
    "--ip-tos",
    "--json",
    "--keepalive-time",
    "--key",
    "--key-type",
    "--krb",
    "--libcurl",
    "--limit-rate",
    "--local-port",
    "--login-options",
    "--mail-auth",
    "--mail-from",
    "--mail-rcpt",
    "--max-filesize",
    "--max-redirs",
    "--max-time",
    "--netrc-file",
    "--noproxy",
    "--oauth2-bearer",
    "--output",
    "--output-dir",
    "--parallel-max",
    "--pass",
    "--pinnedpubkey",
    "--preproxy",
    "--proto",
    "--proto-default",
    "--proto-redir",
    "--proxy",
    "--proxy-cacert",
    "--proxy-capath",
    "--proxy-cert",
    "--proxy-cert-type",
    "--proxy-ciphers",
    "--proxy-crlfile",
    "--proxy-header",
    "--proxy-key",
    "--proxy-key-type",
    "--proxy-pass",
    "--proxy-pinnedpubkey",
    "--proxy-service-name",
    "--proxy-tls13-ciphers",
    "--proxy-tlsauthtype",
    "--proxy-tlspassword",
    "--proxy-tlsuser",
    "--proxy-user",
    "--pubkey",
    "--quote",
    "--random-file",
    "--range",
    "--rate",
    "--referer",
    "--request",
    "--request-target",
    "--resolve",
    "--retry",
    "--retry-delay",
    "--retry-max-time",
    "--sasl-authzid",
    "--service-name",
    "--socks4",
    "--socks4a",
    "--socks5",
    "--socks5-gssapi-service",
    "--socks5-hostname",
    "--speed-limit",
    "--speed-time",
    "--stderr",
    "--telnet-option",
    "--tftp-blksize",
    "--time-cond",
    "--tls-max",
    "--tls13-ciphers",
    "--tlsauthtype",
    "--tlspassword",
    "--tlsuser",
    "--trace",
    "--trace-ascii",
    "--trace-config",
    "--unix-socket",
    "--upload-file",
    "--url",
    "--url-query",
    "--user",
    "--user-agent",
    "--variable",
    "--write-out",
};

constexpr std::array<std::string_view, 66> kWgetValueLongs{
    "--accept",
    "--accept-regex",
    "--append-output",
    "--base",
    "--bind-address",
    "--body-data",
    "--body-file",
    "--ca-certificate",
    "--ca-directory",
    "--certificate",
    "--certificate-type",
    "--ciphers",
    "--config",
    "--connect-timeout",
    "--crl-file",
    "--cut-dirs",
    "--default-page",
    "--directory-prefix",
    "--dns-timeout",
    "--domains",
    "--exclude-directories",
    "--exclude-domains",
    "--execute",
    "--ftp-password",
    "--ftp-user",
    "--header",
    "--hsts-file",
    "--http-password",
    "--http-user",
    "--include-directories",
    "--input-file",
    "--level",
    "--limit-rate",
    "--load-cookies",
    "--local-encoding",
    "--max-redirect",
    "--method",
    "--output-document",
    "--output-file",
    "--password",
    "--post-data",
    "--post-file",
    "--private-key",
    "--private-key-type",
    "--progress",
    "--proxy-password",
    "--proxy-user",
    "--quota",
    "--read-timeout",
    "--referer",
    "--regex-type",
    "--reject",
    "--reject-regex",
    "--remote-encoding",
    "--report-speed",
    "--restrict-file-names",
    "--save-cookies",
    "--secure-protocol",
    "--timeout",
    "--tries",
    "--use-askpass",
    "--user",
    "--user-agent",
    "--wait",
    "--waitretry",
    "--warc-file",
};

template <size_t N>
bool In(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

Word AttachedWord(std::string_view text, bool known) {
  Word w;
  w.Unquoted = std::string(text);
  w.Known = known;
  if (known) w.Text = w.Unquoted;
  return w;
}

using detail::StartsWith;

void UseCurlValue(CurlRequest& req, std::string_view key, Word value, int index) {
  auto send = [&](SendKind kind) { req.sends.push_back({kind, std::move(value), index}); };
  if (key == "d" || key == "--data" || key == "--data-ascii" || key == "--data-binary" ||
      key == "--json") {
    send(SendKind::kData);
  } else if (key == "--data-urlencode") {
    send(SendKind::kUrlEncoded);
  } else if (key == "F" || key == "--form") {
    send(SendKind::kForm);
  } else if (key == "--data-raw" || key == "--form-string") {
    send(SendKind::kRaw);
  } else if (key == "T" || key == "--upload-file") {
    send(SendKind::kUpload);
  } else if (key == "o" || key == "--output") {
    req.outputs.push_back(std::move(value));
  } else if (key == "--output-dir") {
    req.output_dir = std::move(value);
  } else if (key == "--url") {
    req.urls.push_back(std::move(value));
  }
}

void UseWgetValue(WgetRequest& req, std::string_view key, Word value, int index) {
  if (key == "O" || key == "--output-document") {
    req.output = std::move(value);
  } else if (key == "P" || key == "--directory-prefix") {
    req.directory_prefix = std::move(value);
  } else if (key == "--post-data" || key == "--body-data") {
    req.posts.push_back({false, std::move(value), index});
  } else if (key == "--post-file" || key == "--body-file") {
    req.posts.push_back({true, std::move(value), index});
  }
}

// The value of an option at word i: attached after `at` in the word, else
// the next word (consumed). False when there is none.
bool TakeValue(std::span<const Word> words, size_t& i, std::string_view s, size_t at, Word& value,
               int& index) {
  if (at < s.size()) {
    value = AttachedWord(s.substr(at), words[i].Known);
    index = static_cast<int>(i);
    return true;
  }
  if (i + 1 >= words.size()) return false;
  value = words[++i];
  index = static_cast<int>(i);
  return true;
}

}  // namespace

CurlRequest ReadCurl(std::span<const Word> words) {
  CurlRequest req;
  for (size_t i = 0; i < words.size(); ++i) {
    const Word& w = words[i];
    std::string_view s = w.Unquoted;
    if (s.size() < 2 || s[0] != '-') {
      req.urls.push_back(w);
      continue;
    }
    Word value;
    int index = 0;
    if (s[1] == '-') {
      size_t eq = s.find('=');
      std::string_view name = s.substr(0, eq);
      if (name == "--remote-name" || name == "--remote-name-all") {
        req.remote_name = true;
        continue;
      }
      if (!In(kCurlValueLongs, name)) continue;
      if (eq != std::string_view::npos) {
        value = AttachedWord(s.substr(eq + 1), w.Known);
        index = static_cast<int>(i);
      } else if (i + 1 < words.size()) {
        value = words[++i];
        index = static_cast<int>(i);
      } else {
        break;
      }
      UseCurlValue(req, name, std::move(value), index);
      continue;
    }
    int v = ValueLetter(s, w.Known, "AbcCdDeEFHKmoPQrtTuUwxXyYz");
    int end = ClusterEnd(s, w.Known, v);
    for (int p = 1; p < end; ++p) {
      if (s[static_cast<size_t>(p)] == 'O') req.remote_name = true;
    }
    if (v < 0) continue;
    std::string key(1, s[static_cast<size_t>(v)]);
    if (!TakeValue(words, i, s, static_cast<size_t>(v) + 1, value, index)) break;
    UseCurlValue(req, key, std::move(value), index);
  }
  return req;
}

WgetRequest ReadWget(std::span<const Word> words) {
  WgetRequest req;
  for (size_t i = 0; i < words.size(); ++i) {
    const Word& w = words[i];
    std::string_view s = w.Unquoted;
    if (s.size() < 2 || s[0] != '-') {
      req.urls.push_back(w);
      continue;
    }
    Word value;
    int index = 0;
    if (s[1] == '-') {
      size_t eq = s.find('=');
      std::string_view name = s.substr(0, eq);
      if (name == "--recursive" || name == "--mirror" || name == "--spider" ||
          name == "--page-requisites") {
        req.plain_download = false;
        continue;
      }
      if (!In(kWgetValueLongs, name)) continue;
      if (eq != std::string_view::npos) {
        value = AttachedWord(s.substr(eq + 1), w.Known);
        index = static_cast<int>(i);
      } else if (i + 1 < words.size()) {
        value = words[++i];
        index = static_cast<int>(i);
      } else {
        break;
      }
      UseWgetValue(req, name, std::move(value), index);
      continue;
    }
    static constexpr std::string_view kValueLetters = "aoOiBtTwQPUelARDIX";
    int v = -1;
    for (size_t b = 1; b < s.size(); ++b) {
      char c = s[b];
      if (!w.Known && (c == '$' || c == '`')) break;
      if (kValueLetters.find(c) != std::string_view::npos) {
        v = static_cast<int>(b);
        break;
      }
      if (c == 'n') {
        ++b;
      } else if (c == 'r' || c == 'm' || c == 'p') {
        req.plain_download = false;
      }
    }
    if (v < 0) continue;
    std::string key(1, s[static_cast<size_t>(v)]);
    if (!TakeValue(words, i, s, static_cast<size_t>(v) + 1, value, index)) break;
    UseWgetValue(req, key, std::move(value), index);
  }
  return req;
}

std::string FormFile(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view rest = text.substr(eq + 1);
  if (rest.empty() || (rest[0] != '@' && rest[0] != '<')) return {};
  rest.remove_prefix(1);
  if (!rest.empty() && rest[0] == '"') {
    size_t close = rest.find('"', 1);
    if (close != std::string_view::npos) return std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(';')));
}

Inputs CurlInputs(std::span<const Word> words, int first) {
  Inputs out;
  out.data_only = true;
  for (const CurlSend& send : ReadCurl(words).sends) {
    std::string_view v = send.value.Unquoted;
    std::optional<std::string> path;
    switch (send.kind) {
      case SendKind::kData:
        if (StartsWith(v, "@")) path = std::string(v.substr(1));
        break;
      case SendKind::kUrlEncoded: {
        size_t p = v.find_first_of("=@");
        if (p != std::string_view::npos && v[p] == '@') path = std::string(v.substr(p + 1));
        break;
      }
      case SendKind::kForm:
        if (std::string f = FormFile(v); !f.empty()) path = std::move(f);
        break;
      case SendKind::kRaw:
        break;
      case SendKind::kUpload:
        if (v == ".") continue;
        path = std::string(v);
        break;
    }
    if (path && (path->empty() || StartsWith(*path, "<("))) path.reset();
    if (path) {
      out.paths.push_back(std::move(*path));
    } else {
      out.data_positions.push_back(first + send.index);
    }
  }
  return out;
}

Inputs WgetInputs(std::span<const Word> words, int first) {
  Inputs out;
  out.data_only = true;
  for (const WgetPost& post : ReadWget(words).posts) {
    if (post.file) {
      out.paths.push_back(post.value.Unquoted);
    } else {
      out.data_positions.push_back(first + post.index);
    }
  }
  return out;
}

Inputs HttpieInputs(std::span<const Word> words, int first) {
  Inputs out;
  out.data_only = true;
  int seen = 0;      // non-option words so far
  bool url = false;  // the URL has been passed
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view s = words[i].Unquoted;
    if (s.size() >= 2 && s[0] == '-') continue;
    if (!url) {
      if (seen++ == 0) {
        bool letters = std::all_of(s.begin(), s.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        });
        if (letters) continue;  // the method; the URL follows
      }
      url = true;
      continue;
    }
    size_t p = s.find_first_of(":=@;");
    if (p == std::string_view::npos) continue;
    bool data = false;
    std::optional<std::string_view> path;
    char c = s[p];
    bool next_eq = p + 1 < s.size() && s[p + 1] == '=';
    if (c == ':') {
      if (!next_eq) continue;
      std::string_view after = s.substr(p + 2);
      if (StartsWith(after, "@")) {
        path = after.substr(1);
      } else {
        data = true;
      }
    } else if (c == '=') {
      if (next_eq) continue;
      std::string_view after = s.substr(p + 1);
      if (StartsWith(after, "@")) {
        path = after.substr(1);
      } else {
        data = true;
      }
    } else if (c == '@') {
      std::string_view after = s.substr(p + 1);
      path = after.substr(0, after.find(';'));
    } else {
      continue;
    }
    if (path) out.paths.emplace_back(*path);
    if (data) out.data_positions.push_back(first + static_cast<int>(i));
  }
  return out;
}

}  // namespace wispen::morvellanobserve::shellcmd::detail
