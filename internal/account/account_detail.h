// Helpers shared by the files of internal/account; its tests may include it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/account/account.h"
#include "lib/http/http.h"

namespace wispen::account::detail {

// POSTs JSON with Accept "application/json", User-Agent "wispen-cli" and,
// when non-empty, the Authorization header; reads at most 1 MiB. Errors of
// building or sending come back unchanged (the context's error once it ended).
Result<http::Response> SendJSON(const context::Context& ctx,
                                const std::optional<auth::HTTPClient>& client,
                                std::string_view address, const std::string& body,
                                const std::string& authorization);

// "<type or Bearer> <access token>".
std::string AuthorizationOf(const Session& s);

// The first of the answer's `detail` and `error` that is non-empty after
// trimming; "" when neither (or the answer is not JSON).
std::string DetailOrError(std::string_view body);

// The operating-system and processor names the client reports ("linux",
// "amd64", "arm64", ...).
std::string_view BuildOS();
std::string_view BuildArch();

}  // namespace wispen::account::detail
