/*
 * Builds multipart/form-data bodies. Each addField or addFile call appends one part, opened by a
 * boundary line and its headers. finish() appends the closing boundary and hands over the body.
 * contentType() gives the matching header value, so the same form object must supply both.
 */
#include "net/http_client.h"

#include <random>

#include "base/strings.h"

namespace hb::net {

// The boundary is 32 hex digits: two 64-bit draws, each printed as 16 zero-padded digits.
MultipartForm::MultipartForm() {
  std::random_device rd;
  std::mt19937_64 rng(rd());
  boundary_ =
      strformat("%016llx%016llx", static_cast<unsigned long long>(rng()), static_cast<unsigned long long>(rng()));
}

MultipartForm::MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {}

void MultipartForm::addFile(std::string_view name, std::string_view filename, std::string_view contentType,
                            std::string_view data) {
  body_ += "--" + boundary_ + "\r\n";
  body_ += "Content-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" + std::string(filename) +
           "\"\r\n";
  body_ += "Content-Type: " + std::string(contentType) + "\r\n\r\n";
  body_.append(data);
  body_ += "\r\n";
}

void MultipartForm::addField(std::string_view name, std::string_view value) {
  body_ += "--" + boundary_ + "\r\n";
  body_ += "Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n";
  body_.append(value);
  body_ += "\r\n";
}

std::string MultipartForm::finish() {
  body_ += "--" + boundary_ + "--\r\n";
  return std::move(body_);
}

std::string MultipartForm::contentType() const { return "multipart/form-data; boundary=" + boundary_; }

}  // namespace hb::net
