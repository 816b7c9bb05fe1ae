// Pairing: the one-time code `hushbeacon pair` makes, and the tokens clients
// buy with it.
//
// Both live in the state folder, shared by the pair command and the running
// serve (two processes), so every operation reads the files afresh:
//   pair-code     "<sha256 hex of the code> <made, unix seconds> <wrong tries>\n"
//   clients       one line per token: "<sha256 hex of the token> <paired, unix seconds> <client name>\n"
// Neither the code nor a token is ever stored in clear. Files are 0600 and
// replaced atomically.
//
// Threading: one Pairing may be used from several threads; its own
// read-modify-write steps are serialised.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hb::front {

inline constexpr const char* kCodeFileName = "pair-code";
inline constexpr const char* kClientsFileName = "clients";
inline constexpr std::int64_t kCodeLifetimeSeconds = 5 * 60;
inline constexpr int kMaxWrongCodes = 5;
// Longest client name kept; longer ones are cut at a character boundary.
inline constexpr size_t kMaxClientName = 64;

// Seconds since the epoch; the wall clock, because the code's age is judged
// by another process than the one that made it.
using WallClock = std::function<std::int64_t()>;
// Fills the span with secure random bytes; false when it cannot.
using RandomBytes = std::function<bool(unsigned char*, size_t)>;

// The pending code as stored.
struct CodeRecord {
  std::string hash;  // 64 lower-case hex digits
  std::int64_t made = 0;
  int wrongTries = 0;
};
// One paired client as stored.
struct ClientRecord {
  std::string hash;  // 64 lower-case hex digits
  std::int64_t paired = 0;
  std::string name;
};

// The file formats, bounded and strict: anything else is not a record.
std::optional<CodeRecord> parseCodeFile(std::string_view text);
std::string formatCodeFile(const CodeRecord& code);
// Lines that do not parse are skipped (and dropped at the next rewrite).
std::vector<ClientRecord> parseClientsFile(std::string_view text);
std::string formatClientsFile(const std::vector<ClientRecord>& clients);

// The SHA-256 of `text` in lower-case hex.
std::string sha256Hex(std::string_view text);

// The client name as stored and listed: control characters become blanks,
// outer blanks go, cut to kMaxClientName bytes; "unnamed" when nothing is left.
std::string cleanClientName(std::string_view name);

// What POST /pair carries: {"code":"123456","client":"name"}.
struct PairRequest {
  std::string code;
  std::string client;
};
// Refuses anything but a JSON object whose "code" is a string; "client" is
// optional (a string when present).
Result<PairRequest> parsePairRequest(std::string_view body);

class Pairing {
 public:
  Pairing(std::string stateDir, WallClock now, RandomBytes random);

  // Makes a new six-digit code, replacing any pending one, and returns it.
  Result<std::string> issueCode();

  // Trades the pending code for a new token registered under `client`.
  // Errors (their messages are the reasons told to the client): "no pending
  // code", "code expired", "wrong code". The fifth wrong code voids the
  // pending one; a code that worked is gone.
  Result<std::string> redeem(std::string_view code, std::string_view client);

  // True when `token` belongs to a paired client. The comparison takes the
  // same time whichever stored token it matches, or none.
  bool authorize(std::string_view token);

  Result<std::vector<ClientRecord>> clients();

  // Forgets every client named `name`; an error when there is none.
  Status revoke(std::string_view name);

 private:
  std::string path(const char* name) const;
  Result<std::vector<ClientRecord>> readClients();

  std::string stateDir_;
  WallClock now_;
  RandomBytes random_;
  std::mutex mu_;
};

// The real sources: time(nullptr) and RAND_bytes.
std::int64_t systemWallClock();
bool secureRandom(unsigned char* out, size_t size);

}  // namespace hb::front
