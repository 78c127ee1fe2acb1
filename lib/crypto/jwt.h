// Base64 forms and RS256 signatures (RSASSA-PKCS1-v1_5 with SHA-256) over a
// PEM private key, enough to sign a JSON Web Token for a service-account
// grant. OpenSSL's headers stay inside jwt.cc. Depends only on lib/errors.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::crypto {

// The key text holds no "-----BEGIN ...-----" / "-----END ...-----" block
// whose body decodes as Base64.
inline constexpr errors::Sentinel ErrKeyNotPEM{"private key is not PEM encoded"};
// The PEM block is neither a PKCS #8 nor a PKCS #1 private key.
inline constexpr errors::Sentinel ErrKeyUnparsable{"parse private key"};
// The key parsed, but it is not an RSA key.
inline constexpr errors::Sentinel ErrKeyNotRSA{"private key is not RSA"};

// Standard Base64 with "=" padding.
std::string Base64Encode(std::string_view bytes);
// URL-safe Base64 without padding, as JSON Web Tokens use.
std::string Base64URLEncode(std::string_view bytes);
// Standard Base64 with padding; line breaks and other white space between the
// characters are skipped. Fails with "illegal base64 data at input byte N" on
// any other character, a misplaced "=" or a missing final group.
Result<std::string> Base64Decode(std::string_view text);

// The RSASSA-PKCS1-v1_5 SHA-256 signature of `data` under the first PEM block
// of `pem` (PKCS #8 "PRIVATE KEY" or PKCS #1 "RSA PRIVATE KEY"). Errors:
// ErrKeyNotPEM, ErrKeyUnparsable, ErrKeyNotRSA, or "sign: ..." when OpenSSL
// refuses the key.
Result<std::string> SignRS256(std::string_view pem, std::string_view data);

// A compact JSON Web Token: the header {"alg":"RS256","typ":"JWT"} and
// `claims_json` (a JSON object, used as given), each in URL-safe Base64
// without padding, joined by ".", then "." and the RS256 signature of those
// two parts in the same encoding. The errors of SignRS256.
Result<std::string> SignJwtRS256(std::string_view pem, std::string_view claims_json);

}  // namespace wispen::crypto
