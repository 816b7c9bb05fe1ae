// Server key fingerprints as people and programs exchange them.
//
// A server's key is named by the SHA-256 of its public key (the DER
// SubjectPublicKeyInfo) in standard base64 with padding: 44 characters, the
// form that goes into the advertisement's `pk` string and, after "sha256//",
// into libcurl's public-key pin. People compare the short form, the first
// four bytes of that hash in upper-case hex as two groups ("4F2A-91C0").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hb {

// Standard base64 (RFC 4648, with padding). Decoding refuses anything that is
// not canonical base64: wrong length, stray characters, bad padding.
std::string encodeBase64(std::string_view bytes);
std::optional<std::string> decodeBase64(std::string_view text);

// True when `pk` is the base64 of exactly 32 bytes.
bool isKeyFingerprint(std::string_view pk);

// "4F2A-91C0" for a valid fingerprint; empty otherwise.
std::string shortFingerprint(std::string_view pk);

}  // namespace hb
