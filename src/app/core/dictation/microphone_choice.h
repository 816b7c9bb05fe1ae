// MicrophoneChoice: which source a recording uses, and the list of sources the
// windows show.
//
// It follows the sound server through the Microphones port (no polling) and
// keeps the latest list. sourceForRecording() applies the rule at the start of
// every recording: the stored choice when that source is there; when it is
// gone, the default source ("", the input's own choice) and a notice, told
// once per absence (one log line, and notice() holds the text for the status
// until the source comes back or the choice changes); when it is there again,
// it is used again. The stored choice itself is never changed here. Before
// the first list arrived, the choice is tried as it is: the capture adapter
// then reports what it finds.
//
// Threading: main loop only (the port delivers there). Ownership: the port
// and the log outlive it; the destructor stops following the server.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/ports/microphones.h"
#include "app/ports/system_log.h"

namespace hb::app {

class MicrophoneChoice {
 public:
  using ObserverId = std::uint64_t;

  MicrophoneChoice(Microphones& port, SystemLog& log);
  ~MicrophoneChoice();
  MicrophoneChoice(const MicrophoneChoice&) = delete;
  MicrophoneChoice& operator=(const MicrophoneChoice&) = delete;

  // Whether a list has arrived yet.
  bool known() const { return known_; }
  // The sources a user can dictate from (no monitors), in the server's order.
  std::vector<Microphone> microphones() const;
  bool present(const std::string& name) const;
  // The default source among microphones(), if the default is one.
  std::optional<Microphone> defaultMicrophone() const;

  // The source a recording starting now uses for the stored choice `chosen`
  // (empty: the default). Logs and sets the notice as described above.
  std::string sourceForRecording(const std::string& chosen);
  // While a recording falls back: "<description> is not connected:
  // recording from the default microphone."
  std::optional<std::string> notice() const;

  // The microphone a recording with `chosen` would use, in words: its
  // description, "the system default (<description>)", or for a missing
  // choice "the system default (...), since <description> is not
  // connected". For the first-run window.
  std::string describeUse(const std::string& chosen) const;

  // The description a source had when last seen, else its name.
  std::string descriptionOf(const std::string& name) const { return label(name); }

  // Called on every new list and every change of notice().
  ObserverId observe(std::function<void()> observer);
  void removeObserver(ObserverId id);

 private:
  void received(std::vector<Microphone> all);
  void notify();
  std::string label(const std::string& name) const;

  Microphones& port_;
  SystemLog& log_;
  bool known_ = false;
  std::vector<Microphone> all_;
  // The choice a recording last fell back from, while it is still absent.
  std::optional<std::string> fallenBackFrom_;
  // What each source was called when last seen, so a notice can name a
  // source that is gone.
  std::map<std::string, std::string> seen_;
  ObserverId nextObserver_ = 1;
  std::map<ObserverId, std::function<void()>> observers_;
};

}  // namespace hb::app
