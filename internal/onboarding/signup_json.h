// The JSON member list of the sign-up record; include only where it is
// encoded or decoded.
#pragma once

#include "internal/onboarding/signup.h"
#include "lib/json/mapping.h"

namespace wispen::onboarding {

constexpr auto JsonFields(json::Tag<Submission>) {
  return json::List{
      json::Field{"install_id", &Submission::install_id},
      json::Field{"email", &Submission::email},
      json::Field{"usage", &Submission::usage},
      json::Field{"email_domain", &Submission::email_domain},
      json::Field{"email_domain_kind", &Submission::email_domain_kind},
      json::Field{"os", &Submission::os},
      json::Field{"arch", &Submission::arch},
      json::Field{"os_version", &Submission::os_version, json::kOmitEmpty},
      json::Field{"wispen_version", &Submission::wispen_version},
      json::Field{"install_method", &Submission::install_method},
      json::Field{"install_mode", &Submission::install_mode},
      json::Field{"detected_runtimes", &Submission::detected_runtimes},
      json::Field{"source", &Submission::source},
      json::Field{"client_sent_at", &Submission::client_sent_at},
  };
}

}  // namespace wispen::onboarding
