// The server's own key and the certificate the front presents with it.
//
// The key is an ECDSA P-256 key, made on first start and kept as PEM
// (PKCS#8, unencrypted) in the state folder, mode 0600. Clients pin its
// public key, not a certificate authority, so the certificate is only the
// wrapper TLS needs: self-signed, made afresh from the key at every start.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

using EVP_PKEY = struct evp_pkey_st;
using X509 = struct x509_st;

namespace hb::front {

struct PKeyFree {
  void operator()(EVP_PKEY* key) const;
};
struct X509Free {
  void operator()(X509* cert) const;
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// The key's file name inside the state folder.
inline constexpr const char* kKeyFileName = "server-key.pem";

// Makes the state folder (0700) and any missing folder above it (0755).
Status makeStateFolder(const std::string& stateDir);

// Reads the key of `stateDir`. Refuses a key file that others than its
// owner may read or write (the key would no longer be ours alone).
Result<PKey> loadKey(const std::string& stateDir);

// Reads the key of `stateDir`, making the folder (0700) and a new key first
// when there is none yet.
Result<PKey> loadOrMakeKey(const std::string& stateDir);

// Replaces the key of `stateDir` with a new one and returns it.
Result<PKey> rotateKey(const std::string& stateDir);

// The SHA-256 of the public key's DER SubjectPublicKeyInfo in standard base64:
// what the advertisement's `pk` carries and what clients pin.
std::string keyFingerprint(EVP_PKEY* key);

// A self-signed certificate for `key`, valid from an hour ago for ten years.
Result<Cert> selfSignedCertificate(EVP_PKEY* key);

}  // namespace hb::front
