#include "internal/supplychain/supplychain_json.h"

namespace wispen::supplychain {
namespace {

void PackageMembers(json::Writer& w, const Package& p) {
  auto text = [&](std::string_view key, const std::string& v, bool omit_empty) {
    if (omit_empty && v.empty()) return;
    w.Key(key);
    w.String(v);
  };
  w.Key("command");
  w.Int(p.Command);
  text("ecosystem", p.Ecosystem, false);
  text("spec", p.Spec, false);
  text("name", p.Name, true);
  text("version", p.Version, true);
  text("source", p.Source, false);
  text("registry", p.Registry, true);
  text("purl", p.PURL, true);
  w.Key("exact");
  w.Bool(p.Exact);
  text("skipped", p.Skipped, true);
}

}  // namespace

void EncodeResult(json::Writer& w, const Result& r) {
  w.BeginObject();
  PackageMembers(w, r.Package);
  w.Key("status");
  w.String(r.Status);
  w.Key("level");
  w.String(r.Level);
  if (!r.Action.empty()) {
    w.Key("action");
    w.String(r.Action);
  }
  w.Key("malware");
  w.Bool(r.Malware);
  if (!r.Vulnerabilities.empty()) {
    w.Key("vulnerabilities");
    json::EncodeTo(w, r.Vulnerabilities);
  }
  if (!r.Alerts.empty()) {
    w.Key("alerts");
    json::EncodeTo(w, r.Alerts);
  }
  if (!r.PublishedAt.IsZero()) {
    w.Key("published_at");
    w.String(r.PublishedAt.Text());
  }
  if (!r.Error.empty()) {
    w.Key("error");
    w.String(r.Error);
  }
  w.EndObject();
}

std::string MarshalResult(const Result& r) {
  json::Writer w;
  EncodeResult(w, r);
  return w.Take();
}

void EncodeServerPackage(json::Writer& w, const ServerPackage& p) {
  w.BeginObject();
  PackageMembers(w, p.Package);
  w.Key("found_in");
  json::EncodeTo(w, p.FoundIn);
  w.EndObject();
}

}  // namespace wispen::supplychain
