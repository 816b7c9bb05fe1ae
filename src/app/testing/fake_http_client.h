// An HttpClient for tests: answers from a route table (or a handler) and
// records every request it was asked to send. Thread-safe.
//
// Unrouted requests fail as a refused connection (kHttpCannotConnect).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/ports/http_client.h"

namespace hb::app::testing {

class FakeHttpClient final : public HttpClient {
 public:
  using Handler = std::function<Result<HttpResponse>(const HttpRequest&)>;

  // Every `method` request to exactly `url` gets this answer.
  void route(const std::string& method, const std::string& url, int status, std::string body) {
    std::lock_guard lock(mu_);
    routes_[{method, url}] = [status, body = std::move(body)](const HttpRequest&) {
      return Result<HttpResponse>(HttpResponse{status, body});
    };
  }
  // Every `method` request to exactly `url` fails with `error`.
  void routeError(const std::string& method, const std::string& url, Error error) {
    std::lock_guard lock(mu_);
    routes_[{method, url}] = [error = std::move(error)](const HttpRequest&) { return Result<HttpResponse>(error); };
  }
  void routeHandler(const std::string& method, const std::string& url, Handler h) {
    std::lock_guard lock(mu_);
    routes_[{method, url}] = std::move(h);
  }
  // Answers requests that match no route.
  void setFallback(Handler h) {
    std::lock_guard lock(mu_);
    fallback_ = std::move(h);
  }
  void clearRoutes() {
    std::lock_guard lock(mu_);
    routes_.clear();
    fallback_ = nullptr;
  }

  Result<HttpResponse> send(const HttpRequest& request, std::stop_token) override {
    Handler h;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      auto it = routes_.find({request.method, request.url});
      if (it != routes_.end()) {
        h = it->second;
      } else {
        h = fallback_;
      }
    }
    if (!h) return Error::wrap(request.method + " " + request.url, Error(kHttpCannotConnect));
    return h(request);
  }

  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // "GET http://..." for every request so far, in order.
  std::vector<std::string> log() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : requests_) out.push_back(r.method + " " + r.url);
    return out;
  }
  void clearRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  Handler fallback_;
  std::vector<HttpRequest> requests_;
};

}  // namespace hb::app::testing
