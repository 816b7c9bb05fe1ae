// MDNSBrowser: the list of transcription servers on the local network.
//
// A thin layer over the ServiceBrowser port for the service type every
// serving hushbeacon advertises ("_whisper._tcp." in "local."). It keeps the
// instances that are still being resolved (pending), turns each resolution
// and its TXT data into an Entry, keeps the entries current as services come
// and go, and reports every change of that list through onChange with the
// whole list.
//
// The bookkeeping follows the platform's events exactly: entries are kept in
// the order in which they last resolved (most recent last), one entry per
// name|host:port, and a removal drops every entry of that name. stop() keeps
// the last list; start() empties it.
//
// Threading: main loop only; the ServiceBrowser delivers its events there.
// Ownership: the browser port must outlive this object; the destructor stops
// the search so that no event reaches a dead object.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/ports/service_browser.h"
#include "base/error.h"

namespace hb::app {

class MDNSBrowser final : public ServiceBrowserEvents {
 public:
  // One resolved server.
  struct Entry {
    std::string name;                  // the service instance name
    std::string host;                  // resolved host, one trailing "." removed
    std::int64_t port = 0;             // always 1 or more
    std::optional<std::string> model;  // TXT "model"
    std::optional<double> rtf;         // TXT "rtf": measured speed, multiple of real time
    std::optional<std::string> cpu;    // TXT "cpu": label of the server's processor
    std::optional<std::string> gpu;    // TXT "gpu": the GPU that runs the model, when one does
    bool tls = false;                  // TXT "tls=1": the server speaks TLS on this port
    // TXT "pk": the fingerprint of the server's key (hb::isKeyFingerprint);
    // absent when missing or malformed.
    std::optional<std::string> pk;
    bool pairing = false;               // TXT "auth=pair": requests need a paired client's token
    std::optional<std::int64_t> queue;  // TXT "queue": requests the server holds now

    // "name|host:port": the key under which lists and selections refer to it.
    std::string id() const;
    bool operator==(const Entry&) const = default;
  };
  using ChangeCallback = std::function<void(const std::vector<Entry>&)>;
  // Decoded TXT data: key to value bytes.
  using TXTDictionary = std::map<std::string, std::string>;

  static constexpr std::string_view kServiceType = "_whisper._tcp.";
  static constexpr std::string_view kDomain = "local.";
  static constexpr std::chrono::milliseconds kResolveTimeout{5000};

  explicit MDNSBrowser(ServiceBrowser& platform);
  ~MDNSBrowser() override;
  MDNSBrowser(const MDNSBrowser&) = delete;
  MDNSBrowser& operator=(const MDNSBrowser&) = delete;

  // Begins a fresh search: pending and entries are emptied (onChange is told),
  // then the platform searches. Returns the platform's refusal, if any; the
  // lists stay empty then.
  Status start();
  // Ends the search and every resolution; entries stay as they are.
  void stop();

  const std::vector<Entry>& entries() const { return entries_; }
  // Instances found and not yet resolved, failed or removed (an instance found
  // twice stands here twice).
  const std::vector<std::string>& pending() const { return pending_; }

  ChangeCallback onChange;

  // The value of `key` in `dict`: UTF-8, trimmed of spaces and tabs, absent
  // when missing, not UTF-8 or empty after trimming.
  static std::optional<std::string> parseTXT(std::string_view key, const TXTDictionary& dict);
  // The TXT record's key=value strings (RFC 6763 section 6). Every string is
  // bounded by the data; a length that runs past the end makes the whole
  // record unusable (absent). Strings without "=" carry no value, strings
  // with an empty key are skipped, and the first of a repeated key wins.
  static std::optional<TXTDictionary> decodeTXT(std::span<const std::uint8_t> data);
  // The "rtf" value as a speed: the whole text one finite decimal number.
  static std::optional<double> parseRTF(const std::optional<std::string>& text);
  // The "queue" value: the whole text a decimal count from 0 to 1e6.
  static std::optional<std::int64_t> parseQueue(const std::optional<std::string>& text);
  // The entry a resolution gives; absent when its port is below 1.
  static std::optional<Entry> entryFor(const BrowsedService& service);

  // ServiceBrowserEvents (from the platform, on the main loop).
  void serviceFound(const std::string& instance) override;
  void serviceRemoved(const std::string& instance) override;
  void serviceResolved(const BrowsedService& service) override;
  void resolutionFailed(const std::string& instance) override;

 private:
  void changed();
  void dropPending(const std::string& instance);

  ServiceBrowser& platform_;
  std::vector<std::string> pending_;
  std::vector<Entry> entries_;
};

}  // namespace hb::app
