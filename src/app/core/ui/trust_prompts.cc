/*
 * Composes the text of the three trust questions: a plain server's confirmation, a changed key and
 * a pairing code. Each returns title, informative text, accept label and reject label, in that
 * order. The local shown() turns a fingerprint into "key " plus its short form, or "unknown" when
 * the short form is empty, as for an empty presented fingerprint.
 */
#include "app/core/ui/trust_prompts.h"

#include "base/key_fingerprint.h"

namespace hb::app {
namespace {

std::string shown(const std::string& fingerprint) {
  const std::string s = shortFingerprint(fingerprint);
  return s.empty() ? std::string("unknown") : "key " + s;
}

}  // namespace

TrustPrompt TrustPrompts::confirmPlain(const std::string& server) {
  return {"\u201c" + server + "\u201d is not encrypted",
          "Your recordings and their text would cross the network in clear, and nothing proves that the answer "
          "comes from " +
              server + ". Use it only on a network you trust. HushBeacon will not ask again for this server.",
          "Use Without Encryption", "Cancel"};
}

TrustPrompt TrustPrompts::keyChanged(const std::string& server, const std::string& pinned,
                                     const std::string& presented) {
  // Both fingerprints go through shown(), so a key that could not be read appears as "unknown".
  return {"The key of \u201c" + server + "\u201d changed",
          "Trusted so far: " + shown(pinned) + "\nPresented now: " + shown(presented) +
              "\n\nNothing was sent to it. If nobody reinstalled that server or made it a new key, another machine "
              "may be posing as it. Compare with `hushbeacon key --show` on the server before you trust the new key.",
          "Trust the New Key", "Keep the Old One"};
}

TrustPrompt TrustPrompts::pairingCode(const std::string& server, const std::string& fingerprint,
                                      const std::string& problem) {
  std::string informative = "\u201c" + server +
                            "\u201d accepts paired computers only. Run `hushbeacon pair` on it and type the "
                            "six-digit code it shows. Its " +
                            shown(fingerprint) + " should match the one shown there.";
  // A reason for the last failed code goes first, set off from the instructions by a blank line.
  if (!problem.empty()) informative = problem + "\n\n" + informative;
  return {"Pair with \u201c" + server + "\u201d", informative, "Pair", "Cancel"};
}

}  // namespace hb::app
