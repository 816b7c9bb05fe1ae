/*
 * Sends one HTTP request per call through a fresh libcurl easy handle. send first checks the
 * scheme, cancellation and pinning, then sets options and runs the transfer. Three callbacks share
 * one Transfer record: they append the body within a byte cap, collect the headers of the last
 * response, and abort when the stop token fires. The curl result is then mapped to the module's
 * error kinds, adding the presented key's fingerprint on a pin mismatch.
 */
#include "net/curl_http_client.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <mutex>

#include "base/key_fingerprint.h"
#include "base/strings.h"

namespace hb::net {
namespace {

// libcurl's global setup runs once per process, on whichever client is built first; call_once
// makes concurrent constructors wait for it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  HttpResponse* resp;
  std::size_t cap;
  bool overflow = false;
  std::stop_token stop;
};

size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  // Example: with a cap of 1000, 900 bytes held and 200 arriving, 1100 exceeds the cap, so nothing
  // is appended and the flag tells send that the abort came from the size limit.
  if (t->resp->body.size() + n > t->cap) {
    t->overflow = true;
    return 0;  // aborts the transfer
  }
  t->resp->body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  std::string_view line(data, n);
  if (startsWith(line, "HTTP/")) {
    t->resp->headers.clear();  // a new response (after 100-continue or a redirect)
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp->headers.emplace_back(toLower(trimSpace(line.substr(0, colon))),
                                  std::string(trimSpace(line.substr(colon + 1))));
  }
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // Returning nonzero makes libcurl abort with CURLE_ABORTED_BY_CALLBACK.
  return t->stop.stop_requested() ? 1 : 0;
}

bool schemeAllowed(std::string_view url) {
  std::string lower = toLower(url.substr(0, 8));
  return startsWith(lower, "http://") || startsWith(lower, "https://");
}

// The fingerprint of the key in a PEM certificate; empty when it cannot be read.
std::string keyFingerprintOfPEM(std::string_view pem) {
  std::string out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return out;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return out;
  unsigned char* der = nullptr;
  // The hash covers the DER-encoded SubjectPublicKeyInfo and is base64-encoded, the same form
  // libcurl's sha256// pins compare against.
  const int len = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  if (len > 0) {
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int hashLen = 0;
    if (EVP_Digest(der, static_cast<std::size_t>(len), hash, &hashLen, EVP_sha256(), nullptr) == 1) {
      out = encodeBase64(std::string_view(reinterpret_cast<const char*>(hash), hashLen));
    }
  }
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// The fingerprint of the key the server presented (the first certificate of
// the chain libcurl gathered); empty when there is none.
std::string presentedFingerprint(CURL* curl) {
  struct curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr || info->num_of_certs < 1) {
    return {};
  }
  constexpr std::string_view kCert = "Cert:";
  // libcurl lists each certificate's fields as "Name:value" lines; the line starting with "Cert:"
  // holds the PEM text.
  for (struct curl_slist* s = info->certinfo[0]; s != nullptr; s = s->next) {
    std::string_view line(s->data);
    if (startsWith(line, kCert)) return keyFingerprintOfPEM(line.substr(kCert.size()));
  }
  return {};
}

}  // namespace

CurlHttpClient::CurlHttpClient() { globalInit(); }

Result<HttpResponse> CurlHttpClient::send(const HttpRequest& req, std::stop_token stop) {
  std::string where = req.method + " " + req.url;
  if (!schemeAllowed(req.url)) return Error(where + ": only http and https URLs are allowed");
  if (stop.stop_requested()) return Error::wrap(where, Error(kCanceled));
  const bool pinned = !req.pinnedKey.empty();
  if (pinned && !startsWith(toLower(req.url.substr(0, 8)), "https://")) {
    return Error(where + ": a pinned key needs an https URL");
  }

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Error(where + ": cannot create transfer");
  HttpResponse resp;
  Transfer t{&resp, req.maxResponseBytes, false, stop};
  struct curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers)
    headers = curl_slist_append(headers, std::string(k).append(": ").append(v).c_str());
  // No "Expect: 100-continue" round trip for uploads.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // No signals, so the timeouts do not rely on SIGALRM, which matters when several threads send at
  // once.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  // Progress callbacks are off by default; without this line the stop token would never be checked
  // during the transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  // An empty string offers every encoding libcurl supports and decodes the body before onBody sees
  // it, so the byte cap counts decoded bytes.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  std::string pin;
  if (pinned) {
    // The pin is the whole check: the key is the server's identity, and no
    // certificate authority vouches for a machine of the local network.
    pin = "sha256//" + req.pinnedKey;
    curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY, pin.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
    // This overrides the earlier redirect setting, so pinned requests never follow redirects
    // whatever followRedirects says.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps the presented certificate for the report of a mismatch.
    curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L);
  }
  if (req.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    // Other methods are sent as a POST body under their own verb; libcurl does not copy
    // POSTFIELDS, so req.body must outlive curl_easy_perform, which it does within this call.
    if (req.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // Read before cleanup frees the handle; a transfer that got no response leaves status at 0.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The certificate info is read only on a pin mismatch, and it must be read before
  // curl_easy_cleanup.
  const std::string presented = rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH ? presentedFingerprint(curl) : std::string();
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (rc != CURLE_OK) {
    if (t.overflow) {
      return Error::wrap(where,
                         Error::wrap(strformat("more than %zu bytes", req.maxResponseBytes), Error(kResponseTooLarge)));
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) return Error::wrap(where, Error(kCanceled));
    if (rc == CURLE_OPERATION_TIMEDOUT) return Error::wrap(where, Error(kHttpTimeout));
    if (rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH) {
      return Error::wrap(where,
                         Error::wrap(presented.empty() ? "unreadable key" : presented, Error(kPinnedKeyMismatch)));
    }
    if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST) {
      return Error::wrap(where, Error::wrapAs(curl_easy_strerror(rc), Error(kConnectFailed)));
    }
    return Error::wrap(where, Error(curl_easy_strerror(rc)));
  }
  // Any HTTP status, 4xx and 5xx included, is returned as a response; only transport failures
  // become errors.
  resp.status = static_cast<int>(status);
  return resp;
}

}  // namespace hb::net
