// The one interface through which the cloud connection starts, stops,
// registers and asks about the service that runs Vector, and the two
// questions asked before touching it. The default is the service layer's
// forwarder manager with the cloud forwarder's spec.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "internal/endpoint/service/service.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::service {
struct ForwarderSpec;
}  // namespace wispen::endpoint::service

namespace wispen::endpoint::morvellan {

// What the cloud connection needs of the service that runs Vector.
class Forwarder {
 public:
  virtual ~Forwarder() = default;
  virtual std::string Label() const = 0;
  // Registers the written unit and starts it (restarts a running one).
  virtual wispen::Status Load() const = 0;
  virtual void RemoveUnits() const = 0;
  virtual service::Status Status() const = 0;
  virtual bool Supported() const = 0;
  virtual Result<bool> UnitCurrent(const std::string& program,
                                   const std::string& config_path) const = 0;
  virtual Result<std::string> UnitPath() const = 0;
  virtual wispen::Status Unload() const = 0;
  virtual std::string UnsupportedReason() const = 0;
  virtual Result<std::string> WriteUnit(const std::string& program,
                                        const std::string& config_path) const = 0;
};

// Optional capabilities; a forwarder without one does not offer it.
class installedForwarder {
 public:
  virtual ~installedForwarder() = default;
  // Whether the service is registered.
  virtual bool Installed() const = 0;
};
class registrationRestorer {
 public:
  virtual ~registrationRestorer() = default;
  virtual bool RestoresRegistration() const = 0;
};
class stoppedStarter {
 public:
  virtual ~stoppedStarter() = default;
  virtual bool StartsWhenStopped() const = 0;
};

// The mode's cloud forwarder on this machine's service manager; it offers
// all three capabilities.
std::unique_ptr<Forwarder> DefaultForwarder(bool user_mode);

// A forwarder on this machine's service manager for the spec's service (the
// cloud forwarder's when the spec is empty); the Sentinel forwarder uses it
// too. It offers all three capabilities.
std::unique_ptr<Forwarder> ManagedForwarder(bool user_mode, const service::ForwarderSpec& spec);

// Whether the unit is installed, and its path ("" when UnitPath failed): a
// forwarder offering Installed answers itself; else a file at the unit path.
std::pair<bool, std::string> unitInstalled(const Forwarder& f);

// Whether a cloud forwarder of the mode is installed at all: connected, or
// enrollment.json or vector.toml present, or unitInstalled.
bool forwarderInstalled(bool user_mode, const Forwarder& f);

}  // namespace wispen::endpoint::morvellan
