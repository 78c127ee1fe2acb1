// The sandbox printers' texts: the log-path and tag checks and the download
// block every setup script shares.
#include <fmt/core.h>

#include <vector>

#include "internal/cloudsetup/cloudsetup.h"
#include "internal/selfupdate/selfupdate.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::cloudsetup {

namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Reads one or more digits at `at`; false when there is none.
bool Digits(std::string_view s, size_t& at) {
  const size_t start = at;
  while (at < s.size() && Digit(s[at])) ++at;
  return at > start;
}

// Path cleaning with "/" separators whatever the host: repeated slashes
// collapse, "." goes, ".." takes the element before it (never above the
// root), and a trailing slash goes.
std::string CleanSlashPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(at, slash - at);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    at = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

bool HexText(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!Digit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The pinned release-key fingerprints as one upper-case, blank-separated word
// list for the scripts.
Result<std::string> PinnedKeysText() {
  std::string out;
  for (const std::string& key : selfupdate::pinnedReleaseKeys()) {
    if (!HexText(key)) {
      return errors::Errorf("pinned release key {} is not a hexadecimal fingerprint",
                            textquote::Quote(key));
    }
    if (!out.empty()) out.push_back(' ');
    for (char c : key) out.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  if (out.empty()) {
    return errors::New(
        "this build pins no Wispen release key, so a setup script could not verify the release "
        "archive it downloads");
  }
  return out;
}

// The verification steps run in a subshell whose every step ends it on
// failure (set -e does not act inside a tested command), so any failed step,
// a missing program included, reaches the one message below.
constexpr std::string_view kVerifyBlock = R"SH(
# The archive is unpacked only when its SHA-256 is listed in the release's
# checksums.txt and that file carries a good signature by a pinned Wispen
# release key.
WISPEN_RELEASE_KEYS="{keys}"
if ! (
  command -v gpgv >/dev/null 2>&1 || {{ echo "Wispen needs gpgv to check the release signature" >&2; exit 1; }}
  VERIFY_DIR="$(mktemp -d)" || exit 1
  trap 'rm -rf "${{VERIFY_DIR}}"' EXIT
  for NAME in checksums.txt checksums.txt.sig wispen-release-key.gpg; do
    curl -fsSL "${{BASE}}/${{NAME}}" -o "${{VERIFY_DIR}}/${{NAME}}" || exit 1
  done
  STATUS="$(gpgv --homedir "${{VERIFY_DIR}}" --keyring "${{VERIFY_DIR}}/wispen-release-key.gpg" --status-fd 1 \
    "${{VERIFY_DIR}}/checksums.txt.sig" "${{VERIFY_DIR}}/checksums.txt" 2>/dev/null)" || exit 1
  SIGNED=""
  while read -r TAG KIND REST; do
    if [ "${{TAG}}" = "[GNUPG:]" ] && [ "${{KIND}}" = "VALIDSIG" ] && [ -n "${{REST}}" ]; then
      SIGNER="${{REST##* }}"
      for KEY in ${{WISPEN_RELEASE_KEYS}}; do
        if [ "${{SIGNER^^}}" = "${{KEY}}" ]; then SIGNED=1; fi
      done
    fi
  done <<< "${{STATUS}}"
  [ -n "${{SIGNED}}" ] || exit 1
  SUM=""
  COUNT=0
  while read -r DIGEST FILE EXTRA; do
    if [ -n "${{FILE}}" ] && [ -z "${{EXTRA}}" ] && [ "${{FILE#\*}}" = "${{ARCHIVE}}" ]; then
      SUM="${{DIGEST}}"
      COUNT=$((COUNT + 1))
    fi
  done < "${{VERIFY_DIR}}/checksums.txt"
  [ "${{COUNT}}" = 1 ] || exit 1
  cd /tmp/wispen || exit 1
  printf '%s  %s\n' "${{SUM}}" "${{ARCHIVE}}" | sha256sum -c --status - || exit 1
); then
  echo "wispen release archive failed verification" >&2
  exit 1
fi
)SH";

}  // namespace

Result<std::string> cloudLogPath(std::string_view flag_value) {
  const std::string_view trimmed = sys::TrimSpace(flag_value);
  if (trimmed.empty()) return std::string(kCloudDefaultLogPath);
  std::string cleaned = CleanSlashPath(trimmed);
  const std::string under = std::string(kCloudSandboxDir) + "/";
  if (!cleaned.starts_with(under)) {
    return errors::Errorf(
        "--log-path {} must be under {}, the only directory the cloud shuttle uploads from",
        trimmed, kCloudSandboxDir);
  }
  return cleaned;
}

Status checkCloudReleaseTag(std::string_view tag) {
  if (sys::TrimSpace(tag).empty()) return errors::New("--version is required");
  size_t at = 1;
  bool ok = tag.size() > 1 && tag[0] == 'v' && Digits(tag, at) && at < tag.size() &&
            tag[at++] == '.' && Digits(tag, at) && at < tag.size() && tag[at++] == '.' &&
            Digits(tag, at);
  if (ok && at < tag.size()) {
    ok = tag[at++] == '-' && at < tag.size();
    for (; ok && at < tag.size(); ++at) {
      const char c = tag[at];
      ok = Digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.';
    }
  }
  if (!ok) {
    return errors::Errorf("--version must be a Wispen release tag such as v1.3.60, got {}",
                          textquote::Quote(tag));
  }
  return {};
}

Status checkHereDocBody(std::string_view body, std::string_view delimiter) {
  const std::string line = "\n" + std::string(delimiter) + "\n";
  if (body.empty() || body.back() != '\n' ||
      ("\n" + std::string(body)).find(line) != std::string::npos) {
    return errors::Errorf("hooks cannot be embedded in a {} here-document", delimiter);
  }
  return {};
}

Result<std::string> cloudDownloadBlock(std::string_view tag, bool mkdir_bin) {
  auto keys = PinnedKeysText();
  if (!keys) return keys.error();
  std::string out = fmt::format(
      "WISPEN_VERSION={}\n"
      "OS=\"linux\"\n"
      "case \"$(uname -m)\" in\n"
      "  x86_64|amd64) ARCH=\"amd64\" ;;\n"
      "  aarch64|arm64) ARCH=\"arm64\" ;;\n"
      "  *) echo \"unsupported arch $(uname -m)\" >&2; exit 1 ;;\n"
      "esac\n"
      "ARCHIVE=\"wispen_${{WISPEN_VERSION#v}}_${{OS}}_${{ARCH}}.tar.gz\"\n"
      "BASE=\"{}/${{WISPEN_VERSION}}\"\n"
      "{}"
      "curl -fsSL \"${{BASE}}/${{ARCHIVE}}\" -o \"/tmp/wispen/${{ARCHIVE}}\"\n",
      textquote::Quote(tag), kCloudReleaseDownloadBase,
      mkdir_bin ? "mkdir -p /tmp/wispen/bin\n" : "");
  out += fmt::format(kVerifyBlock, fmt::arg("keys", *keys));
  return out;
}

Result<std::string> cloudHookFlags(const std::string& binary_path, const std::string& log_path) {
  if (sys::TrimSpace(binary_path).empty()) return errors::New("--binary-path is required");
  return cloudLogPath(log_path);
}

}  // namespace wispen::cloudsetup
