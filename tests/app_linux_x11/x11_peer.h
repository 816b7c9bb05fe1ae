// Test helpers for the X11 adapters: a private Xvfb server, and X11Peer, a
// small independent Xlib client standing in for another application.
//
// X11Peer owns a selection with any set of targets (serving them from a thread
// of its own, by INCR in fixed chunks above a size), or owns it and never
// answers; and reads selections the way a paste target does, recording
// whether the answer came by INCR. It deliberately shares no code with the
// adapter under test.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hb::app::testing {

using PeerBytes = std::vector<std::uint8_t>;

// Xvfb on display `number`, stopped by its PID when the object goes away.
class Xvfb {
 public:
  // Nothing when Xvfb is not installed or did not come up within 10 s.
  static std::unique_ptr<Xvfb> start(int number);
  ~Xvfb();
  const std::string& name() const { return name_; }

 private:
  Xvfb(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
  pid_t pid_;
  std::string name_;
};

class X11Peer {
 public:
  struct Offer {
    std::string target;
    PeerBytes bytes;
  };
  struct Read {
    std::optional<PeerBytes> data;  // absent: refused or timed out
    std::string type;               // the reply's property type
    bool incr = false;              // came in chunks
  };

  // Opens two connections to `display`; ok() tells whether that worked.
  explicit X11Peer(const std::string& display);
  ~X11Peer();
  bool ok() const { return serve_ != nullptr && read_ != nullptr; }

  // Takes `selection` ("CLIPBOARD", "PRIMARY") and serves `offers` plus
  // TARGETS. Data larger than `chunk` bytes goes by INCR in pieces of `chunk`.
  // With `answer` false the peer owns it but never answers anything.
  bool own(const std::string& selection, std::vector<Offer> offers, std::size_t chunk = 256 * 1024, bool answer = true);
  // Reads `target` of `selection` as a paste target would, waiting up to `timeout` per step.
  Read read(const std::string& selection, const std::string& target,
            std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // Reads several targets in one MULTIPLE request; each answer is absent
  // when the owner refused that pair. Absent as a whole when refused.
  std::optional<std::vector<std::optional<PeerBytes>>> readMultiple(const std::string& selection,
                                                                    const std::vector<std::string>& targets);
  // The owner's TARGETS as names, absent when it gave none.
  std::optional<std::vector<std::string>> targets(const std::string& selection);
  // Whether any client owns `selection` now.
  bool hasOwner(const std::string& selection);
  // Starts an INCR read of `target` and gives up after the first chunk by
  // destroying the requesting window: a client that vanishes mid-transfer.
  // True when the transfer did start by INCR.
  bool abandonIncrRead(const std::string& selection, const std::string& target);
  // Targets other clients asked the peer for, in order.
  std::vector<std::string> requested() const;

 private:
  struct Impl;
  void serveLoop();

  void* serve_ = nullptr;  // Display*, used by the serving thread only
  void* read_ = nullptr;   // Display*, used by the calling thread only
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int wake_[2] = {-1, -1};
};

// A child process fed `input` on stdin, its output discarded; stopped by its
// PID when the object goes away.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& input);
  ~ChildProcess();
  bool running();

 private:
  pid_t pid_ = -1;
};

// Runs `argv` with `input` on stdin and returns its standard output, or
// nothing when it could not run or exited non-zero.
std::optional<std::string> runCapture(const std::vector<std::string>& argv, const std::string& input = "");

}  // namespace hb::app::testing
