// The endpoint's connection to the cloud's managed ingest, as far as the
// forwarder goes: the cloud pack the executable carries and the Vector
// configuration rendered from it (forwarder_config.h), and finding, checking
// and validating Vector (vector.h). Writes no connection state; depends on
// the connection files' read side, siempack and the endpoint configuration.
#pragma once

#include <string_view>

namespace wispen::endpoint::morvellan {

// Whether `text` may serve as a remote origin: after trimming white space it
// parses as a URL with a host, and its scheme (any case) is https, or http
// with the host exactly 127.0.0.1, localhost or ::1 (any port).
bool IsSecureURL(std::string_view text);

}  // namespace wispen::endpoint::morvellan
