// HTTP client arguments: which words of curl, wget and HTTPie-style clients
// name files that are sent, which carry inline request data, and where a
// download lands.
#include <algorithm>
#include <string_view>

#include "pkg/morvellanobserve/shellcmd/shellcmd_detail.h"

namespace wispen::morvellanobserve::shellcmd::detail {
namespace {

// The options that take a value, one a line: each table is one text, so it
// holds no address for the loader to relocate at every start.
constexpr std::string_view kCurlValueLongs =
    "--abstract-unix-socket\n"
    "--alt-svc\n"
    "--aws-sigv4\n"
    "--cacert\n"
    "--capath\n"
    "--cert\n"
    "--cert-type\n"
    "--ciphers\n"
    "--config\n"
    "--connect-timeout\n"
    "--connect-to\n"
    "--continue-at\n"
    "--cookie\n"
    "--cookie-jar\n"
    "--create-file-mode\n"
    "--curves\n"
    "--data\n"
    "--data-ascii\n"
    "--data-binary\n"
    "--data-raw\n"
    "--data-urlencode\n"
    "--delegation\n"
    "--dns-interface\n"
    "--dns-ipv4-addr\n"
    "--dns-ipv6-addr\n"
    "--dns-servers\n"
    "--doh-url\n"
    "--dump-header\n"
    "--ech\n"
    "--egd-file\n"
    "--engine\n"
    "--etag-compare\n"
    "--etag-save\n"
    "--expect100-timeout\n"
    "--form\n"
    "--form-string\n"
    "--ftp-account\n"
    "--ftp-alternative-to-user\n"
    "--ftp-method\n"
    "--ftp-port\n"
    "--ftp-ssl-ccc-mode\n"
    "--happy-eyeballs-timeout-ms\n"
    "--haproxy-clientip\n"
    "--header\n"
    "--hostpubmd5\n"
    "--hostpubsha256\n"
    "--hsts\n"
    "--interface\n"
    "--ip-tos\n"
    "--json\n"
    "--keepalive-time\n"
    "--key\n"
    "--key-type\n"
    "--krb\n"
    "--libcurl\n"
    "--limit-rate\n"
    "--local-port\n"
    "--login-options\n"
    "--mail-auth\n"
    "--mail-from\n"
    "--mail-rcpt\n"
    "--max-filesize\n"
    "--max-redirs\n"
    "--max-time\n"
    "--netrc-file\n"
    "--noproxy\n"
    "--oauth2-bearer\n"
    "--output\n"
    "--output-dir\n"
    "--parallel-max\n"
    "--pass\n"
    "--pinnedpubkey\n"
    "--preproxy\n"
    "--proto\n"
    "--proto-default\n"
    "--proto-redir\n"
    "--proxy\n"
    "--proxy-cacert\n"
    "--proxy-capath\n"
    "--proxy-cert\n"
    "--proxy-cert-type\n"
    "--proxy-ciphers\n"
    "--proxy-crlfile\n"
    "--proxy-header\n"
    "--proxy-key\n"
    "--proxy-key-type\n"
    "--proxy-pass\n"
    "--proxy-pinnedpubkey\n"
    "--proxy-service-name\n"
    "--proxy-tls13-ciphers\n"
    "--proxy-tlsauthtype\n"
    "--proxy-tlspassword\n"
    "--proxy-tlsuser\n"
    "--proxy-user\n"
    "--pubkey\n"
    "--quote\n"
    "--random-file\n"
    "--range\n"
    "--rate\n"
    "--referer\n"
    "--request\n"
    "--request-target\n"
    "--resolve\n"
    "--retry\n"
    "--retry-delay\n"
    "--retry-max-time\n"
    "--sasl-authzid\n"
    "--service-name\n"
    "--socks4\n"
    "--socks4a\n"
    "--socks5\n"
    "--socks5-gssapi-service\n"
    "--socks5-hostname\n"
    "--speed-limit\n"
    "--speed-time\n"
    "--stderr\n"
    "--telnet-option\n"
    "--tftp-blksize\n"
    "--time-cond\n"
    "--tls-max\n"
    "--tls13-ciphers\n"
    "--tlsauthtype\n"
    "--tlspassword\n"
    "--tlsuser\n"
    "--trace\n"
    "--trace-ascii\n"
    "--trace-config\n"
    "--unix-socket\n"
    "--upload-file\n"
    "--url\n"
    "--url-query\n"
    "--user\n"
    "--user-agent\n"
    "--variable\n"
    "--write-out\n";

constexpr std::string_view kWgetValueLongs =
    "--accept\n"
    "--accept-regex\n"
    "--append-output\n"
    "--base\n"
    "--bind-address\n"
    "--body-data\n"
    "--body-file\n"
    "--ca-certificate\n"
    "--ca-directory\n"
    "--certificate\n"
    "--certificate-type\n"
    "--ciphers\n"
    "--config\n"
    "--connect-timeout\n"
    "--crl-file\n"
    "--cut-dirs\n"
    "--default-page\n"
    "--directory-prefix\n"
    "--dns-timeout\n"
    "--domains\n"
    "--exclude-directories\n"
    "--exclude-domains\n"
    "--execute\n"
    "--ftp-password\n"
    "--ftp-user\n"
    "--header\n"
    "--hsts-file\n"
    "--http-password\n"
    "--http-user\n"
    "--include-directories\n"
    "--input-file\n"
    "--level\n"
    "--limit-rate\n"
    "--load-cookies\n"
    "--local-encoding\n"
    "--max-redirect\n"
    "--method\n"
    "--output-document\n"
    "--output-file\n"
    "--password\n"
    "--post-data\n"
    "--post-file\n"
    "--private-key\n"
    "--private-key-type\n"
    "--progress\n"
    "--proxy-password\n"
    "--proxy-user\n"
    "--quota\n"
    "--read-timeout\n"
    "--referer\n"
    "--regex-type\n"
    "--reject\n"
    "--reject-regex\n"
    "--remote-encoding\n"
    "--report-speed\n"
    "--restrict-file-names\n"
    "--save-cookies\n"
    "--secure-protocol\n"
    "--timeout\n"
    "--tries\n"
    "--use-askpass\n"
    "--user\n"
    "--user-agent\n"
    "--wait\n"
    "--waitretry\n"
    "--warc-file\n";

// Whether `name` is one of the lines of `lines` (the last may lack its newline).
bool In(std::string_view lines, std::string_view name) {
  for (size_t at = 0; at < lines.size();) {
    const size_t end = lines.find('\n', at);
    if (end == std::string_view::npos) return lines.substr(at) == name;
    if (lines.substr(at, end - at) == name) return true;
    at = end + 1;
  }
  return false;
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
