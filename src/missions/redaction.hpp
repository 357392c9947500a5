// Redaction of verification and merge output before it is stored or shown: vendor access
// tokens, bearer tokens, the values of secret-named keys (`key=value`, `key: value`, quoted JSON
// keys) and the password of a `scheme://user:password@host` address become "[REDACTED]".
// Pure text transformations, linear in the text's length; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace parallel_mission {

inline constexpr std::string_view kRedactionMarker = "[REDACTED]";

// Unicode white space and the six characters " ' ( ) , ;
bool is_verification_boundary(char32_t c) noexcept;

// Whether a key, normalised (ASCII lower case, "-" as "_"), names a secret: it contains
// authorization, password, passwd, secret, credential, api_key, apikey, private_key,
// access_token or refresh_token, or it is five or more bytes long and ends with "token".
bool is_verification_secret_key(std::string_view normalised_key);

// Bytes from the start up to the first boundary character (the whole length when there is
// none; 0 for an empty text or one starting with a boundary).
std::size_t token_len_until_verification_boundary(std::string_view text) noexcept;

// Vendor tokens, then bearer tokens, then key-value lines, each pass reading the one before.
// A secret key's value runs to the end of its line (after white space, line breaks included,
// and quotes); a quoted JSON key's value is the JSON value. Never fails.
std::string redact_verification_output(std::string_view text);

// What a stored or shown tail of raw output is: decoded as UTF-8 (ill-formed sequences become
// U+FFFD), redacted, then cut to its last 6000 characters behind "[truncated]\n".
std::string redacted_tail(std::string_view raw_output);

}  // namespace parallel_mission
