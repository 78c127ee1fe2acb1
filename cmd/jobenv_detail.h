// The scheduled job's environment file as cmd's tests see it: the reader
// lives with the scheduled jobs in the service layer.
#pragma once

#include "internal/endpoint/service/service.h"
#include "internal/endpoint/service/service_detail.h"

namespace wispen::cmd::detail {

using endpoint::service::ReadJobEnvFile;
using endpoint::service::detail::CheckJobEnvOwner;
using endpoint::service::detail::JobEnv;
using endpoint::service::detail::ParseJobEnv;

}  // namespace wispen::cmd::detail
