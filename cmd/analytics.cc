// The root command's analytics hooks, backed by the product-analytics client.
#include "cmd/root.h"
#include "internal/telemetry/telemetry.h"

namespace wispen::cmd {

void defaultAnalyticsInit(const AnalyticsInitOptions& a) {
  telemetry::InitOptions o;
  o.version = a.version;
  o.install_mode = a.install_mode;
  if (a.lookup_env) {
    o.lookup = [f = a.lookup_env](std::string_view name) { return f(std::string(name)); };
  }
  if (a.environ_list) o.environment = a.environ_list();
  if (a.notice) {
    o.notice = [w = a.notice](std::string_view text) { w->Write(text); };
  }
  o.show_notice = a.show_notice;
  o.clock = a.now;
  telemetry::Init(o);
}

bool defaultAnalyticsEnabled() { return telemetry::Enabled(); }

void defaultAnalyticsIdentifyIfAnonymous(const std::string& email, const std::string& user_id) {
  telemetry::IdentifyIfAnonymous(email, user_id);
}

void defaultAnalyticsClose() { telemetry::Close(); }

}  // namespace wispen::cmd
