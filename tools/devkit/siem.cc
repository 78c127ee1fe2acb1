// `wispen-devkit siempack|morvellan|vector`: the pack machinery, the cloud
// forwarder's rendering and pack, and Vector discovery and validation.
#include <iostream>
#include <map>
#include <span>
#include <string>

#include "internal/endpoint/morvellan/forwarder_config.h"
#include "internal/endpoint/morvellan/vector.h"
#include "internal/endpoint/sentinel/pack.h"
#include "internal/endpoint/siempack/siempack.h"
#include "lib/errors/errors.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

Status RunMorvellanFiles(std::span<const std::string>, std::istream&, std::ostream&);  // morvellan.cc
Status RunMorvellanSecureURL(std::span<const std::string>, std::istream&, std::ostream&);
Status RunMorvellanStage(std::span<const std::string>, std::istream&, std::ostream&);
Status RunMorvellanEnroll(std::span<const std::string>, std::istream&, std::ostream&);
Status RunMorvellanReportBackfill(std::span<const std::string>, std::istream&, std::ostream&);
Status RunMorvellanStatus(std::span<const std::string>, std::istream&, std::ostream&);

namespace {

// Flags of the form --name VALUE (and the bare switches named in `switches`)
// after `first` positional words; any other word is a positional.
struct SiemFlags {
  std::map<std::string, std::string> values;
  std::vector<std::string> positional;
};

Result<SiemFlags> ParseSiemFlags(std::span<const std::string> args,
                                 std::initializer_list<std::string_view> valued,
                                 std::initializer_list<std::string_view> switches,
                                 std::string_view usage) {
  SiemFlags f;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool matched = false;
    for (std::string_view name : valued) {
      if (a == name) {
        if (i + 1 >= args.size()) return errors::New(std::string(usage));
        f.values[a] = args[++i];
        matched = true;
      }
    }
    for (std::string_view name : switches) {
      if (a == name) {
        f.values[a] = "true";
        matched = true;
      }
    }
    if (matched) continue;
    if (a.starts_with("--")) return errors::New(std::string(usage));
    f.positional.push_back(a);
  }
  return f;
}

std::string Get(const SiemFlags& f, const std::string& name) {
  auto it = f.values.find(name);
  return it == f.values.end() ? "" : it->second;
}

endpoint::morvellan::RenderOptions RenderOptionsOf(const SiemFlags& f) {
  return endpoint::morvellan::RenderOptions{
      Get(f, "--log-path"),     Get(f, "--ingest-url"),    Get(f, "--secrets"),
      Get(f, "--data-dir"),     Get(f, "--privacy-mode"),  Get(f, "--metadata-hash"),
      Get(f, "--key-path")};
}

}  // namespace

Status RunSiempack(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  constexpr std::string_view kUsage =
      "usage: siempack render NAME --log-path L < template | siempack paths L";
  if (args.empty()) return errors::New(std::string(kUsage));
  auto f = ParseSiemFlags(args.subspan(1), {"--log-path"}, {}, kUsage);
  if (!f) return f.error();
  if (args[0] == "render" && f->positional.size() == 1 && f->values.count("--log-path")) {
    out << endpoint::siempack::RenderLogPath(f->positional[0], ReadAll(in), Get(*f, "--log-path"));
    return {};
  }
  if (args[0] == "paths" && f->positional.size() == 1 && f->values.empty()) {
    out << endpoint::siempack::InventoryLogPath(f->positional[0]) << "\n"
        << endpoint::siempack::BackfillLogPath(f->positional[0]) << "\n";
    return {};
  }
  return errors::New(std::string(kUsage));
}

Status RunMorvellanPack(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  constexpr std::string_view kUsage =
      "usage: morvellan render --log-path L --ingest-url U --secrets S --data-dir D "
      "[--privacy-mode P] [--metadata-hash H] [--key-path K] | morvellan install-pack "
      "[--output DIR] [--log-path L] | morvellan files OP [--user|--system] [ARGS] | morvellan "
      "secure-url TEXT... | morvellan stage --log L [...] | morvellan report-backfill ... | "
      "morvellan enroll-account ... | morvellan enroll ... | morvellan status (--user|--system) "
      "[--forwarder DIR] [--skip-check] [--line]";
  if (args.empty()) return errors::New(std::string(kUsage));
  if (args[0] == "files") return RunMorvellanFiles(args.subspan(1), in, out);
  if (args[0] == "secure-url") return RunMorvellanSecureURL(args.subspan(1), in, out);
  if (args[0] == "stage") return RunMorvellanStage(args.subspan(1), in, out);
  if (args[0] == "enroll" || args[0] == "enroll-account") return RunMorvellanEnroll(args, in, out);
  if (args[0] == "report-backfill") return RunMorvellanReportBackfill(args.subspan(1), in, out);
  if (args[0] == "status") return RunMorvellanStatus(args.subspan(1), in, out);
  if (args[0] == "render") {
    auto f = ParseSiemFlags(args.subspan(1),
                            {"--log-path", "--ingest-url", "--secrets", "--data-dir",
                             "--privacy-mode", "--metadata-hash", "--key-path"},
                            {}, kUsage);
    if (!f) return f.error();
    if (!f->positional.empty()) return errors::New(std::string(kUsage));
    auto text = endpoint::morvellan::RenderVectorConfig(RenderOptionsOf(*f));
    if (!text) return text.error();
    out << *text;
    return {};
  }
  if (args[0] == "install-pack") {
    auto f = ParseSiemFlags(args.subspan(1), {"--output", "--log-path"}, {}, kUsage);
    if (!f) return f.error();
    if (!f->positional.empty()) return errors::New(std::string(kUsage));
    return endpoint::morvellan::InstallPack(Get(*f, "--output"), Get(*f, "--log-path"));
  }
  return errors::New(std::string(kUsage));
}

// sentinel install-pack [--output DIR] [--log-path L]: the Sentinel content
// pack written into DIR.
Status RunSentinel(std::span<const std::string> args, std::istream&, std::ostream&) {
  constexpr std::string_view kUsage = "usage: sentinel install-pack [--output DIR] [--log-path L]";
  if (args.empty() || args[0] != "install-pack") return errors::New(std::string(kUsage));
  auto f = ParseSiemFlags(args.subspan(1), {"--output", "--log-path"}, {}, kUsage);
  if (!f) return f.error();
  if (!f->positional.empty()) return errors::New(std::string(kUsage));
  return endpoint::sentinel::InstallPack(Get(*f, "--output"), Get(*f, "--log-path"));
}

Status RunVector(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  constexpr std::string_view kUsage =
      "usage: vector find [--explicit P] [--system] | vector validate --vector P CONFIG | vector "
      "preflight --vector P --parent DIR --log-path L --ingest-url U [--privacy-mode P] "
      "[--metadata-hash H] [--key-path K] | vector prevalidate --vector P --target T < text";
  if (args.empty()) return errors::New(std::string(kUsage));
  const std::string& op = args[0];
  if (op == "find") {
    auto f = ParseSiemFlags(args.subspan(1), {"--explicit"}, {"--system"}, kUsage);
    if (!f) return f.error();
    if (!f->positional.empty()) return errors::New(std::string(kUsage));
    auto found =
        endpoint::morvellan::FindVector(Get(*f, "--explicit"), Get(*f, "--system").empty());
    if (!found) return found.error();
    out << found->Path << " " << found->Version << "\n";
    return {};
  }
  if (op == "validate") {
    auto f = ParseSiemFlags(args.subspan(1), {"--vector"}, {}, kUsage);
    if (!f) return f.error();
    if (f->positional.size() != 1 || Get(*f, "--vector").empty()) {
      return errors::New(std::string(kUsage));
    }
    return endpoint::morvellan::ValidateVectorConfig(Get(*f, "--vector"), f->positional[0]);
  }
  if (op == "preflight") {
    auto f = ParseSiemFlags(args.subspan(1),
                            {"--vector", "--parent", "--log-path", "--ingest-url", "--privacy-mode",
                             "--metadata-hash", "--key-path"},
                            {}, kUsage);
    if (!f) return f.error();
    if (!f->positional.empty() || Get(*f, "--vector").empty() || Get(*f, "--parent").empty()) {
      return errors::New(std::string(kUsage));
    }
    return endpoint::morvellan::preflightVectorConfig(Get(*f, "--vector"), Get(*f, "--parent"),
                                                      RenderOptionsOf(*f));
  }
  if (op == "prevalidate") {
    auto f = ParseSiemFlags(args.subspan(1), {"--vector", "--target"}, {}, kUsage);
    if (!f) return f.error();
    if (!f->positional.empty() || Get(*f, "--vector").empty() || Get(*f, "--target").empty()) {
      return errors::New(std::string(kUsage));
    }
    return endpoint::morvellan::preValidateVectorConfig(Get(*f, "--vector"), Get(*f, "--target"),
                                                        ReadAll(in));
  }
  return errors::New(std::string(kUsage));
}

}  // namespace wispen::devkit
