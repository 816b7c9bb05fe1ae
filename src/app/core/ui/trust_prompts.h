// The words of the questions trust asks the user: a plain server's one
// confirmation, a changed key, a pairing code. The views lay them out.
#pragma once

#include <string>

namespace hb::app {

struct TrustPrompt {
  std::string title;
  std::string informative;
  std::string acceptButton;
  std::string rejectButton;
};

struct TrustPrompts {
  TrustPrompts() = delete;

  static TrustPrompt confirmPlain(const std::string& server);
  // `pinned` and `presented` are fingerprints (presented may be empty when
  // the server's key could not be read).
  static TrustPrompt keyChanged(const std::string& server, const std::string& pinned, const std::string& presented);
  // `problem`: why the last code did not work (empty the first time).
  static TrustPrompt pairingCode(const std::string& server, const std::string& fingerprint, const std::string& problem);
};

}  // namespace hb::app
