/*
 * Keeps the server's EC P-256 private key in the state folder and derives what the front presents
 * from it. loadOrMakeKey picks loadKey when the key file exists and rotateKey otherwise; rotateKey
 * generates a key with makeKey and writes it through storeKey as unencrypted PEM, mode 0600.
 * loadKey refuses a file with any group or other permission bits before parsing it, and each
 * in-memory PEM copy is wiped once used. keyFingerprint hashes the public key, and
 * selfSignedCertificate wraps it in a certificate signed by the same key.
 */
#include "server/front/server_key.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/key_fingerprint.h"
#include "base/strings.h"

namespace hb::front {
namespace {

constexpr size_t kMaxKeyFileBytes = 16 * 1024;

std::string keyPath(const std::string& stateDir) { return stateDir + "/" + kKeyFileName; }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// EVP_PKEY_Q_keygen yields null on failure, which the empty PKey reports.
Result<PKey> makeKey() {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Error("make key: EC P-256 key generation failed");
  return key;
}

// The key goes into a memory BIO as PEM with no cipher and no passphrase, is copied out and
// written in one replacement; the string copy is wiped whether or not the write succeeded.
Status storeKey(const std::string& stateDir, EVP_PKEY* key) {
  if (Status st = makeStateFolder(stateDir); !st.ok()) return st;
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Error("store key: PEM encoding failed");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  std::string pem(data, static_cast<size_t>(size));
  Status st = writeFileAtomic(keyPath(stateDir), pem, 0600);
  OPENSSL_cleanse(pem.data(), pem.size());
  return st;
}

}  // namespace

Status makeStateFolder(const std::string& stateDir) {
  // Only the last folder gets 0700; e.g. "a/b/state" makes "a/b" at 0755 and then "a/b/state",
  // while "state" or "/state" makes only the folder itself.
  if (const auto slash = stateDir.rfind('/'); slash != std::string::npos && slash > 0) {
    if (Status st = makeFolders(stateDir.substr(0, slash), 0755); !st.ok()) return st;
  }
  return makeFolder(stateDir, 0700);
}

void PKeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
void X509Free::operator()(X509* cert) const { X509_free(cert); }

Result<PKey> loadKey(const std::string& stateDir) {
  const std::string path = keyPath(stateDir);
  Result<RegularFile> file = readRegularFileWithOwner(path, kMaxKeyFileBytes);
  if (!file.ok()) return Error::wrap("read key", file.error());
  // Any group or other bit refuses the key, e.g. mode 0640 leaves 040; the contents are wiped
  // before returning.
  if ((file->mode & 077) != 0) {
    OPENSSL_cleanse(file->data.data(), file->data.size());
    return Error(
        strformat("read key: %s is open to other users (mode %04o); it must be 0600", path.c_str(), file->mode));
  }
  Bio in(BIO_new_mem_buf(file->data.data(), static_cast<int>(file->data.size())));
  PKey key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
  // The file's bytes are wiped after parsing, whether or not a key came out.
  OPENSSL_cleanse(file->data.data(), file->data.size());
  if (!key) return Error(strformat("read key: %s holds no usable private key", path.c_str()));
  return key;
}

Result<PKey> loadOrMakeKey(const std::string& stateDir) {
  // Only a missing file leads to a new key; a file that is present but unreadable or refused is an
  // error and is not replaced.
  if (isRegularFile(keyPath(stateDir))) return loadKey(stateDir);
  return rotateKey(stateDir);
}

Result<PKey> rotateKey(const std::string& stateDir) {
  Result<PKey> key = makeKey();
  if (!key.ok()) return key.error();
  if (Status st = storeKey(stateDir, key->get()); !st.ok()) return Error::wrap("store key", st.error());
  return key;
}

std::string keyFingerprint(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // i2d_PUBKEY allocates the DER buffer, freed below; a failure here or in the digest gives an
  // empty fingerprint. The 32-byte digest encodes to 44 characters, padding included.
  const int size = i2d_PUBKEY(key, &der);
  if (size <= 0) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  const bool hashed = EVP_Digest(der, static_cast<size_t>(size), digest, &digestSize, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!hashed) return "";
  return encodeBase64(std::string_view(reinterpret_cast<const char*>(digest), digestSize));
}

Result<Cert> selfSignedCertificate(EVP_PKEY* key) {
  Cert cert(X509_new());
  if (!cert) return Error("certificate: out of memory");
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Error("certificate: no random serial");
  // Clearing the top bit keeps the 16-byte serial a positive ASN.1 integer.
  serial[0] &= 0x7f;  // a positive number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialSet = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* cn = reinterpret_cast<const unsigned char*>("hushbeacon");
  // Version 2 means X.509 v3, as versions count from zero; the issuer equals the subject because
  // the certificate signs itself, and the chain stops at the first failing call.
  const bool ok = serialSet && X509_set_version(cert.get(), 2) == 1 &&
                  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
                  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600) != nullptr &&
                  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) == 1 &&
                  X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key) == 1 &&
                  X509_sign(cert.get(), key, EVP_sha256()) > 0;
  if (!ok) return Error("certificate: signing failed");
  return cert;
}

}  // namespace hb::front
