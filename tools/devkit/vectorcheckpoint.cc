// `wispen-devkit vectorcheckpoint checksum|files|plan|apply`: Vector's
// first-line fingerprint, the runtime log's retained files and the resume
// plan over a data folder.
#include <iostream>
#include <span>
#include <string>

#include "internal/endpoint/vectorcheckpoint/vectorcheckpoint.h"
#include "lib/errors/errors.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

namespace {

namespace vc = endpoint::vectorcheckpoint;

constexpr std::string_view kUsage =
    "usage: vectorcheckpoint checksum < bytes | vectorcheckpoint files --log L | "
    "vectorcheckpoint plan|apply --data D --source S --log L [--origin FILE] [--rule end|zero] "
    "[--now RFC3339]";

struct CheckpointFlags {
  std::string data, source, log, origin, rule = "end", now;
};

Result<CheckpointFlags> ParseCheckpointFlags(std::span<const std::string> args) {
  CheckpointFlags f;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string* into = nullptr;
    if (args[i] == "--data") into = &f.data;
    if (args[i] == "--source") into = &f.source;
    if (args[i] == "--log") into = &f.log;
    if (args[i] == "--origin") into = &f.origin;
    if (args[i] == "--rule") into = &f.rule;
    if (args[i] == "--now") into = &f.now;
    if (!into || i + 1 >= args.size()) return errors::New(std::string(kUsage));
    *into = args[++i];
  }
  return f;
}

std::string Bool(bool b) { return b ? "true" : "false"; }

std::string PlanJSON(const vc::Plan& p) {
  std::string out = "{\"positions\":[";
  for (size_t i = 0; i < p.Positions.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(p.Positions[i]);
  }
  out += "],\"seeds\":[";
  for (size_t i = 0; i < p.seeds.size(); ++i) {
    if (i) out += ',';
    out += "{\"checksum\":" + std::to_string(p.seeds[i].Decode().Checksum.value_or(0)) +
           ",\"position\":" + std::to_string(p.seeds[i].Position) + "}";
  }
  out += "],\"corrupt\":" + Bool(p.corrupt) + ",\"origin_changed\":" + Bool(p.OriginChanged()) +
         ",\"needed\":" + Bool(p.Needed()) + ",\"rewrites\":" + Bool(p.RewritesCheckpoints()) +
         ",\"origin\":" + vc::EncodeOrigin(p.Origin) + "}";
  return out;
}

}  // namespace

Status RunVectorCheckpoint(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  if (args.empty()) return errors::New(std::string(kUsage));
  const std::string& op = args[0];
  if (op == "checksum") {
    if (args.size() != 1) return errors::New(std::string(kUsage));
    auto bytes = sys::ReadStream(in);
    if (!bytes) return bytes.error();
    out << vc::crc64Checksum(*bytes) << "\n";
    return {};
  }
  auto f = ParseCheckpointFlags(args.subspan(1));
  if (!f) return f.error();
  if (f->log.empty()) return errors::New(std::string(kUsage));
  if (op == "files") {
    auto files = vc::RetainedFiles(f->log);
    if (!files) return files.error();
    std::string text = "[";
    for (size_t i = 0; i < files->size(); ++i) {
      const vc::File& file = (*files)[i];
      if (i) text += ',';
      text += "{\"path\":";
      json::AppendQuoted(text, file.Path);
      text += ",\"checksum\":" + std::to_string(file.Checksum) +
              ",\"end\":" + std::to_string(file.End) + ",\"index\":" + std::to_string(file.Index) +
              "}";
    }
    out << text << "]\n";
    return {};
  }
  if (op != "plan" && op != "apply") return errors::New(std::string(kUsage));
  if (f->data.empty() || f->source.empty()) return errors::New(std::string(kUsage));
  std::optional<vc::Origin> origin;
  if (!f->origin.empty()) {
    auto bytes = sys::ReadFile(f->origin);
    if (!bytes) return bytes.error();
    auto o = vc::DecodeOrigin(*bytes);
    if (!o) return errors::Wrap(o.error(), "origin {}", f->origin);
    origin = std::move(*o);
  }
  vc::BeforeRule rule;
  if (f->rule == "end") {
    rule = vc::StartAtEnd;
  } else if (f->rule == "zero") {
    rule = [](const vc::File&) { return int64_t{0}; };
  } else {
    return errors::Errorf("--rule {:?}: want end or zero", f->rule);
  }
  auto plan = vc::LoadPlan(f->data, f->source, f->log, origin, rule);
  if (!plan) return plan.error();
  if (op == "apply") {
    auto now = f->now.empty() ? std::optional(sys::Now()) : sys::ParseRFC3339(f->now);
    if (!now) return errors::Errorf("--now {:?} is not an RFC 3339 time", f->now);
    auto applied = plan->Apply(f->data, f->source, *now);
    if (!applied) return applied.error();
    plan = std::move(applied);
  }
  out << PlanJSON(*plan) << "\n";
  return {};
}

}  // namespace wispen::devkit
