#include "internal/endpoint/morvellan/forwarder.h"

#include <sys/stat.h>

#include "internal/endpoint/morvellan/morvellan_detail.h"
#include "internal/endpoint/service/forwarder.h"
#include "internal/morvellan/morvellan.h"

namespace wispen::endpoint::morvellan {

namespace {

using detail::Exists;

class ServiceForwarder : public Forwarder,
                         public installedForwarder,
                         public registrationRestorer,
                         public stoppedStarter {
 public:
  ServiceForwarder(bool user_mode, const service::ForwarderSpec& spec) {
    m_.UserMode = user_mode;
    m_.Spec = spec;
  }
  std::string Label() const override { return m_.Label(); }
  wispen::Status Load() const override { return m_.Load(); }
  void RemoveUnits() const override { m_.RemoveUnits(); }
  service::Status Status() const override { return m_.Status(); }
  bool Supported() const override { return m_.Supported(); }
  Result<bool> UnitCurrent(const std::string& program,
                           const std::string& config_path) const override {
    return m_.UnitCurrent(program, config_path);
  }
  Result<std::string> UnitPath() const override { return m_.UnitPath(); }
  wispen::Status Unload() const override { return m_.Unload(); }
  std::string UnsupportedReason() const override { return m_.UnsupportedReason(); }
  Result<std::string> WriteUnit(const std::string& program,
                                const std::string& config_path) const override {
    return m_.WriteUnit(program, config_path);
  }
  bool Installed() const override { return m_.Installed(); }
  bool RestoresRegistration() const override { return m_.RestoresRegistration(); }
  bool StartsWhenStopped() const override { return m_.StartsWhenStopped(); }

 private:
  service::ForwarderManager m_;
};

}  // namespace

std::unique_ptr<Forwarder> ManagedForwarder(bool user_mode, const service::ForwarderSpec& spec) {
  return std::make_unique<ServiceForwarder>(user_mode, spec);
}

std::unique_ptr<Forwarder> DefaultForwarder(bool user_mode) {
  return ManagedForwarder(user_mode, service::ForwarderSpec{});
}

std::pair<bool, std::string> unitInstalled(const Forwarder& f) {
  auto path = f.UnitPath();
  const std::string p = path ? *path : std::string();
  if (const auto* inst = dynamic_cast<const installedForwarder*>(&f)) return {inst->Installed(), p};
  if (p.empty()) return {false, p};
  return {Exists(p), p};
}

bool forwarderInstalled(bool user_mode, const Forwarder& f) {
  if (wispen::morvellan::Connected(user_mode)) return true;
  if (Exists(wispen::morvellan::EnrollmentPath(user_mode).string())) return true;
  if (Exists(wispen::morvellan::VectorConfigPath(user_mode).string())) return true;
  return unitInstalled(f).first;
}

}  // namespace wispen::endpoint::morvellan
