// Certificates for tests that stand up a TLS peer on loopback.
#pragma once

#include <filesystem>

namespace wispen::testutil {

// Writes a fresh self-signed certificate for 127.0.0.1 (its common name and
// an IP subject alternative name) and its key as PEM files; fails the test
// on error.
void WriteSelfSignedCert(const std::filesystem::path& cert_path,
                         const std::filesystem::path& key_path);

}  // namespace wispen::testutil
