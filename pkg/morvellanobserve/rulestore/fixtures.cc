// Fixture conformance: each fixture of a rule goes through the same scan that
// judges the runtime log, with that rule alone, on its events in the order
// written.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/rulestore/rulestore.h"
#include "pkg/morvellanobserve/threatrules/eval.h"

namespace wispen::morvellanobserve::rulestore {

namespace tr = threatrules;

std::string FixtureResult::String() const {
  if (err) return fmt::format("{}/{}: error: {}", rule_id, fixture, err->Message());
  return fmt::format("{}/{}: expected {}, got {}", rule_id, fixture, expected, actual);
}

Result<std::vector<FixtureResult>> CheckRule(const std::shared_ptr<tr::Rule>& rule) {
  if (!rule->validated)
    if (auto st = rule->Validate(); !st)
      return errors::Wrap(st.error(), "rule {}", tr::Quote(rule->id));
  if (auto st = tr::CheckMaturity(*rule); !st) return st.error();
  auto compiled = tr::Compile(rule);
  if (!compiled) return errors::Wrap(compiled.error(), "rule {}: compile", tr::Quote(rule->id));
  std::vector<tr::CompiledRule> one{std::move(*compiled)};
  std::vector<FixtureResult> out;
  for (const auto& fx : rule->tests) {
    std::vector<Event> events = fx.events;
    tr::ScanOutput got = tr::Scan(one, events);
    FixtureResult r{rule->id, fx.name, fx.verdict, "", std::nullopt};
    if (!got.failures.empty()) {
      r.err = got.failures.front().err;
      if (!got.findings.empty()) r.actual = "match";
    } else {
      r.actual = got.findings.empty() ? "no_match" : "match";
    }
    out.push_back(std::move(r));
  }
  return out;
}

Result<tr::Pack> LoadPackAt(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sys::ErrnoError(errno, "stat", path);
  if (S_ISDIR(st.st_mode)) return tr::LoadPackDir(path);
  auto data = sys::ReadRegularFile(path, tr::kPackFileMaxBytes);
  if (!data) return data.error();
  tr::Pack pack;
  pack.library = std::make_shared<tr::Library>();
  std::optional<tr::UnsupportedSpecError> unsupported;
  auto rule = tr::DecodeRule(*data, &unsupported);
  std::optional<Error> err;
  if (!rule) {
    err = errors::Wrap(rule.error(), "{}: decode", path.string());
  } else {
    rule->lib = pack.library;
    if (auto v = rule->Validate(&unsupported); !v)
      err = errors::Wrap(v.error(), "{}: validate", path.string());
  }
  if (err) {
    if (unsupported && errors::Is(*err, tr::ErrUnsupportedSpec)) {
      pack.skipped.push_back({path.string(), *unsupported});
      return pack;
    }
    return *err;
  }
  pack.rules.push_back(std::make_shared<tr::Rule>(std::move(*rule)));
  return pack;
}

}  // namespace wispen::morvellanobserve::rulestore
