// `intel check`: names checked in one batch against the index, the
// --fail-on gate, the input file and the counts line.
#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cmd/cmd_detail.h"
#include "cmd/intel/intel.h"
#include "cmd/intel/intel_detail.h"
#include "cmd/intel/text.h"
#include "lib/context/context.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::cmd {

namespace {

constexpr size_t kCheckFileLimit = 1048576;
constexpr size_t kCheckLineLimit = 64 * 1024;

using detail::joined;

}  // namespace

Result<std::optional<intelGate>> parseIntelFailOn(std::string_view value) {
  if (value.empty()) return std::optional<intelGate>();
  if (value == "high" || value == "medium" || value == "low") {
    return std::optional<intelGate>(intelGate{std::string(value), *riskRank(value), false});
  }
  if (value == "partial")
    return std::optional<intelGate>(intelGate{"partial", *riskRank("low"), true});
  auto retired = [&](std::string_view advice) {
    return errors::Errorf(
        "--fail-on {} is no longer a risk: Wispen Intel now rates risk as high, medium, low or "
        "benign, with coverage apart; {}",
        value, advice);
  };
  if (value == "malicious" || value == "suspicious") return retired("use high, medium or low");
  if (value == "inconclusive") {
    return retired(
        "use partial, which fails on low or above and on partial coverage at any risk, as "
        "inconclusive did");
  }
  return errors::Errorf("--fail-on must be high, medium, low or partial, not {}",
                        textquote::Quote(termLine(value, 40)));
}

bool intelLegacyAnswer(const intelapi::CheckResult& result) {
  for (const auto& [name, count] : result.Counts) {
    if (count > 0 && legacyRiskRank(name)) return true;
  }
  bool legacy = false;
  for (const intelapi::CheckOutcome& o : result.Results) {
    if (o.Status != "matched") continue;
    if (legacyRiskRank(o.Risk)) return true;
    if (!o.Coverage.empty()) return false;
    legacy = true;
  }
  return legacy;
}

std::string fails(const intelGate& gate, bool legacy, const intelapi::CheckOutcome& o) {
  if (o.Status != "matched") return "";
  const std::string risk = termLine(orDash(o.Risk), 16);
  const std::string name = termLine(o.Q, 80);
  std::optional<int> rank = riskRank(o.Risk);
  bool legacyRisk = false;
  if (!rank) {
    rank = legacyRiskRank(o.Risk);
    legacyRisk = rank.has_value();
  }
  if (!rank) return fmt::format("{} (risk {} not recognized)", name, risk);
  if (*rank >= gate.rank) {
    if (o.Coverage == "partial") return fmt::format("{} ({}, partial)", name, risk);
    return fmt::format("{} ({})", name, risk);
  }
  if (!gate.partial || o.Risk == "unchecked" || legacyRisk || o.Coverage == "complete" ||
      (legacy && o.Coverage.empty())) {
    return "";
  }
  if (o.Coverage == "partial") return fmt::format("{} ({}, partial)", name, risk);
  return fmt::format("{} ({}, coverage {} not recognized)", name, risk,
                     termLine(orDash(o.Coverage), 16));
}

Result<std::vector<std::string>> readIntelCheckFile(int in_fd, const std::string& path) {
  Result<std::string> bytes = std::string();
  if (path == "-") {
    bytes = sys::ReadFd(in_fd, "standard input", kCheckFileLimit);
  } else {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return sys::ErrnoError(errno, "open", path);
    bytes = sys::ReadFd(fd, path, kCheckFileLimit);
    ::close(fd);
  }
  if (!bytes && errors::Is(bytes.error(), sys::ErrTooLarge)) {
    return errors::Errorf(
        "--file is larger than {} bytes; a check names at most {} artifacts, so split the list",
        kCheckFileLimit, intelapi::kMaxCheckItems);
  }
  if (!bytes) return bytes.error();
  std::vector<std::string> out;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kCheckLineLimit) {
      return errors::Errorf("read {}: line too long", path == "-" ? "standard input" : path);
    }
    line = sys::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    out.emplace_back(line);
  }
  return out;
}

std::string intelCountsLine(const std::map<std::string, int64_t>& counts) {
  static constexpr std::string_view kFirst[] = {"high",      "medium",    "low",      "benign",
                                                "unchecked", "ambiguous", "not_found"};
  std::vector<std::string> items;
  auto count = [&counts](std::string_view name) -> int64_t {
    auto it = counts.find(std::string(name));
    return it == counts.end() ? 0 : it->second;
  };
  for (std::string_view name : kFirst) {
    if (count(name) > 0) items.push_back(fmt::format("{} {}", count(name), name));
  }
  for (const auto& [name, n] : counts) {
    if (n < 1 || name == "partial" ||
        std::find(std::begin(kFirst), std::end(kFirst), name) != std::end(kFirst)) {
      continue;
    }
    items.push_back(fmt::format("{} {}", n, termLine(name, 32)));
  }
  if (items.empty()) return "Nothing checked.";
  std::string line = joined(items, ", ") + ".";
  if (count("partial") >= 1)
    line += fmt::format(" {} matched with partial coverage.", count("partial"));
  return line;
}

namespace intelcmd {

namespace {

using detail::flagString;
using detail::joined;

std::string checkMatch(const intelapi::CheckOutcome& o) {
  if (o.Status == "matched" && !o.Matches.empty()) return o.Matches.front().EntityKey;
  if (o.Status == "ambiguous") {
    std::vector<std::string> keys;
    keys.reserve(o.Matches.size());
    for (const intelapi::Summary& m : o.Matches) keys.push_back(m.EntityKey);
    return "candidates: " + joined(keys, ", ");
  }
  return "-";
}

}  // namespace

Status runIntelCheck(cli::Command& c, const std::vector<std::string>& args) {
  auto gate = parseIntelFailOn(flagString(c, "fail-on"));
  if (!gate) return gate.error();
  const std::string kind = flagString(c, "kind");
  if (auto st = intelapi::ValidateKind(kind); !st) return st;
  std::vector<std::string> artifacts = args;
  const std::string file = flagString(c, "file");
  if (!file.empty()) {
    auto lines = readIntelCheckFile(c.InFd() >= 0 ? c.InFd() : STDIN_FILENO, file);
    if (!lines) return lines.error();
    artifacts.insert(artifacts.end(), lines->begin(), lines->end());
  }
  if (artifacts.empty()) return errors::New("name artifacts to check as arguments or with --file");
  if (artifacts.size() > intelapi::kMaxCheckItems) {
    return errors::Errorf("at most {} artifacts per check, got {}; split them into several checks",
                          intelapi::kMaxCheckItems, artifacts.size());
  }
  std::vector<intelapi::CheckItem> items;
  items.reserve(artifacts.size());
  for (const std::string& a : artifacts) items.push_back({a, kind});
  auto client = newIntelClient();
  if (!client) return client.error();
  auto answer = client->Check(context::Context::Background(), items);
  if (!answer) return answer.error();
  cli::Writer& out = c.OutOrStdout();
  const intelapi::CheckResult& r = answer->Record;
  if (jsonFlag(c)) {
    if (auto st = writeIntelJSON(out, answer->Raw); !st) return st;
  } else {
    std::vector<std::vector<std::string>> rows = {{"STATUS", "RISK", "ARTIFACT", "MATCH"}};
    for (const intelapi::CheckOutcome& o : r.Results) {
      rows.push_back({termLine(o.Status, 16), intelRisk(o.Risk, o.Coverage), termLine(o.Q, 80),
                      termLine(checkMatch(o), 300)});
    }
    std::string text = alignedColumns(rows);
    text += "\n" + intelCountsLine(r.Counts) + "\n";
    text +=
        "not_found means never checked, not safe; partial coverage is never a clearance. "
        "Details: wispen intel show <key>\n";
    out.Write(text);
  }
  if (!*gate) return {};
  const bool legacy = intelLegacyAnswer(r);
  std::vector<std::string> reasons;
  for (const intelapi::CheckOutcome& o : r.Results) {
    std::string reason = fails(**gate, legacy, o);
    if (!reason.empty()) reasons.push_back(std::move(reason));
  }
  if (reasons.empty()) return {};
  const std::string threshold = (*gate)->partial
                                    ? std::string("at or above low or with partial coverage")
                                    : "at or above " + (*gate)->name;
  return errors::Error::FromErrno(0,
                                  fmt::format("{}: {} {}: {}", ErrIntelCheckFailed.text,
                                              reasons.size(), threshold, joined(reasons, ", ")),
                                  &ErrIntelCheckFailed);
}

}  // namespace intelcmd

}  // namespace wispen::cmd
