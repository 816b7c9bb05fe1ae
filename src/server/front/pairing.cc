/*
 * Keeps the pairing state on disk. issueCode draws a six-digit code and stores only its SHA-256,
 * the time it was made and a try count of zero. redeem checks a presented code against that
 * record, counts or voids wrong tries, deletes a used code, and appends the SHA-256 of a fresh
 * random token to the clients file. authorize hashes a presented token and looks it up there, and
 * revoke rewrites the file without a given name. Every operation rereads the files, and the steps
 * that rewrite them hold mu_ so that two threads cannot lose each other's change.
 */
#include "server/front/pairing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/key_fingerprint.h"
#include "base/strings.h"
#include "server/front/server_key.h"

namespace hb::front {
namespace {

constexpr size_t kMaxCodeFileBytes = 4096;
constexpr size_t kMaxClientsFileBytes = 1 << 20;
constexpr size_t kTokenBytes = 32;
// Base64 of 32 bytes is 44 characters ending in one '='; redeem strips it, so every token is
// exactly 43.
constexpr size_t kTokenChars = 43;  // base64url of 32 bytes, without padding
// A code made this far in the future (the wall clock was set back) is no code.
constexpr std::int64_t kClockSlackSeconds = 60;

// Only lower-case digits are accepted, which is what sha256Hex writes, so a stored hash compares
// byte for byte with a fresh one.
bool isLowerHex(std::string_view s, size_t size) {
  if (s.size() != size) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A decimal count without sign or leading zeros, at most 18 digits.
std::optional<std::int64_t> parseCount(std::string_view s) {
  // At most eighteen digits keeps v below 10^18, under the int64 maximum of about 9.2 × 10^18, so
  // the loop cannot overflow; "0" alone is accepted, "07" is not.
  if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool isToken(std::string_view token) {
  if (token.size() != kTokenChars) return false;
  for (char c : token) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool isSixDigits(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// CRYPTO_memcmp takes time that depends only on the size, not on where the bytes first differ; an
// empty hash from a failed sha256Hex differs in size from a stored 64-digit one and never matches.
bool sameHash(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Splits "a b rest..." at the first two blanks.
bool splitThree(std::string_view line, std::string_view& a, std::string_view& b, std::string_view& rest) {
  // Only the first two blanks split, so rest keeps any blanks inside it, as client names may have;
  // a line with a leading blank gives an empty first field, which the hex check then refuses.
  const size_t s1 = line.find(' ');
  if (s1 == std::string_view::npos) return false;
  const size_t s2 = line.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) return false;
  a = line.substr(0, s1);
  b = line.substr(s1 + 1, s2 - s1 - 1);
  rest = line.substr(s2 + 1);
  return true;
}

}  // namespace

std::optional<CodeRecord> parseCodeFile(std::string_view text) {
  // The record must end in one newline; e.g. a 64-digit hash followed by " 100 2\n" gives made 100
  // and two wrong tries.
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  std::string_view hash, made, tries;
  if (!splitThree(text, hash, made, tries) || !isLowerHex(hash, 64)) return std::nullopt;
  std::optional<std::int64_t> m = parseCount(made);
  std::optional<std::int64_t> t = parseCount(tries);
  // A stored count of kMaxWrongCodes or more is refused, since redeem removes the file once the
  // count reaches it.
  if (!m || !t || *t >= kMaxWrongCodes) return std::nullopt;
  return CodeRecord{std::string(hash), *m, static_cast<int>(*t)};
}

std::string formatCodeFile(const CodeRecord& code) {
  return strformat("%s %lld %d\n", code.hash.c_str(), static_cast<long long>(code.made), code.wrongTries);
}

std::vector<ClientRecord> parseClientsFile(std::string_view text) {
  std::vector<ClientRecord> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;  // a cut last line is not a record
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    std::string_view hash, paired, name;
    if (!splitThree(line, hash, paired, name) || !isLowerHex(hash, 64)) continue;
    std::optional<std::int64_t> p = parseCount(paired);
    // A name that cleanClientName would change is not in stored form, so the line is skipped, as
    // is one with an empty name.
    if (!p || name.empty() || cleanClientName(name) != name) continue;
    out.push_back(ClientRecord{std::string(hash), *p, std::string(name)});
  }
  return out;
}

std::string formatClientsFile(const std::vector<ClientRecord>& clients) {
  std::string out;
  for (const ClientRecord& c : clients) {
    out += strformat("%s %lld %s\n", c.hash.c_str(), static_cast<long long>(c.paired), c.name.c_str());
  }
  return out;
}

std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // On a failed digest the result is empty, which matches no stored hash.
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string cleanClientName(std::string_view name) {
  std::string clean;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // C0 control bytes and DEL become one blank each; the two-byte UTF-8 forms 0xc2 0x80 to 0xc2
    // 0x9f, the C1 controls, become one blank for both bytes.
    if (c < 0x20 || c == 0x7f) {
      clean += ' ';
    } else if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
      clean += ' ';
      ++i;
    } else {
      clean += static_cast<char>(c);
    }
  }
  // Trimmed, cut to at most kMaxClientName bytes without splitting a UTF-8 character, then trimmed
  // again because the cut can end on a blank; e.g. "  my\tlaptop  " becomes "my laptop".
  std::string cut(utf8Prefix(trimSpace(clean), kMaxClientName));
  cut = std::string(trimSpace(cut));
  return cut.empty() ? "unnamed" : cut;
}

Result<PairRequest> parsePairRequest(std::string_view body) {
  // The non-throwing parse returns a discarded value on malformed JSON instead of raising.
  const nlohmann::json doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error("the body is not a JSON object");
  const auto code = doc.find("code");
  if (code == doc.end() || !code->is_string()) return Error("no code");
  PairRequest req;
  req.code = code->get<std::string>();
  // An absent client leaves the name empty, which redeem stores as "unnamed" through
  // cleanClientName.
  if (const auto client = doc.find("client"); client != doc.end()) {
    if (!client->is_string()) return Error("client is not a string");
    req.client = client->get<std::string>();
  }
  return req;
}

Pairing::Pairing(std::string stateDir, WallClock now, RandomBytes random)
    : stateDir_(std::move(stateDir)), now_(std::move(now)), random_(std::move(random)) {}

std::string Pairing::path(const char* name) const { return stateDir_ + "/" + name; }

Result<std::string> Pairing::issueCode() {
  std::lock_guard lock(mu_);
  // Uniform over 000000..999999: draws at or above the last whole multiple
  // of a million are drawn again.
  constexpr std::uint32_t kLimit = 4294U * 1000000U;
  // Starting at kLimit forces at least one draw. kLimit is the largest multiple of a million below
  // 2^32 (4294967296), so the 967296 values at or above it are redrawn, a chance under 1 in 4000
  // per draw; 64 redraws in a row are treated as no random numbers.
  std::uint32_t draw = kLimit;
  for (int i = 0; i < 64 && draw >= kLimit; ++i) {
    unsigned char b[4];
    if (!random_(b, sizeof b)) return Error("pairing code: no random numbers");
    draw = static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
           static_cast<std::uint32_t>(b[2]) << 8 | b[3];
  }
  if (draw >= kLimit) return Error("pairing code: no random numbers");
  // E.g. a draw of 123456789 gives "456789" and a draw of 42 gives "000042".
  const std::string code = strformat("%06u", draw % 1000000U);
  if (Status st = makeStateFolder(stateDir_); !st.ok()) return Error::wrap("pairing code", st.error());
  // Only the hash is written, with tries at zero, replacing any earlier pending code.
  const CodeRecord record{sha256Hex(code), now_(), 0};
  if (Status st = writeFileAtomic(path(kCodeFileName), formatCodeFile(record), 0600); !st.ok()) {
    return Error::wrap("pairing code", st.error());
  }
  return code;
}

Result<std::string> Pairing::redeem(std::string_view code, std::string_view client) {
  std::lock_guard lock(mu_);
  const std::string codePath = path(kCodeFileName);
  Result<std::string> text = readRegularFile(codePath, kMaxCodeFileBytes);
  // A missing, unreadable or malformed code file all count as no pending code.
  std::optional<CodeRecord> pending = text.ok() ? parseCodeFile(*text) : std::nullopt;
  if (!pending) return Error("no pending code");
  const std::int64_t now = now_();
  // E.g. made 100 and now 400 is 300 seconds old and expired; made 200 and now 100 is 100 seconds
  // ahead, beyond the slack, and expired too.
  if (now - pending->made >= kCodeLifetimeSeconds || pending->made - now > kClockSlackSeconds) {
    (void)removeFile(codePath);
    return Error("code expired");
  }
  // A malformed code costs a try like any other wrong one.
  const bool right = isSixDigits(code) && sameHash(sha256Hex(code), pending->hash);
  if (!right) {
    pending->wrongTries++;
    // A wrong try that cannot be counted voids the code too, rather than
    // leaving it open to more.
    const bool voided =
        pending->wrongTries >= kMaxWrongCodes || !writeFileAtomic(codePath, formatCodeFile(*pending), 0600).ok();
    if (voided) (void)removeFile(codePath);
    return Error("wrong code");
  }
  // Used once: the code goes before the token is handed out.
  if (Status st = removeFile(codePath); !st.ok()) return Error::wrap("pairing", st.error());

  unsigned char raw[kTokenBytes];
  if (!random_(raw, sizeof raw)) return Error("pairing: no random numbers");
  std::string token = encodeBase64(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  // The raw bytes are wiped once encoded; only the token's hash is ever written.
  OPENSSL_cleanse(raw, sizeof raw);
  while (!token.empty() && token.back() == '=') token.pop_back();
  for (char& c : token) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  // The list is reread under mu_ and rewritten whole with the new record appended, so a concurrent
  // revoke or redeem through this Pairing cannot drop it.
  Result<std::vector<ClientRecord>> known = readClients();
  if (!known.ok()) return Error::wrap("pairing", known.error());
  known->push_back(ClientRecord{sha256Hex(token), now, cleanClientName(client)});
  if (Status st = writeFileAtomic(path(kClientsFileName), formatClientsFile(*known), 0600); !st.ok()) {
    return Error::wrap("pairing", st.error());
  }
  return token;
}

bool Pairing::authorize(std::string_view token) {
  // Anything not shaped like a token is refused before any file is read; a read error below
  // refuses it too.
  if (!isToken(token)) return false;
  Result<std::vector<ClientRecord>> known = readClients();
  if (!known.ok()) return false;
  const std::string hash = sha256Hex(token);
  bool match = false;
  // Every record is compared with no early exit on a match, so the time spent depends on the
  // list's length rather than on which entry matches.
  for (const ClientRecord& c : *known) match |= sameHash(hash, c.hash);
  return match;
}

Result<std::vector<ClientRecord>> Pairing::clients() {
  std::lock_guard lock(mu_);
  return readClients();
}

Status Pairing::revoke(std::string_view name) {
  std::lock_guard lock(mu_);
  Result<std::vector<ClientRecord>> known = readClients();
  if (!known.ok()) return known.error();
  std::vector<ClientRecord> kept;
  for (ClientRecord& c : *known) {
    if (c.name != name) kept.push_back(std::move(c));
  }
  // Names must match exactly and every record with that name goes; when none did, the file is left
  // untouched.
  if (kept.size() == known->size()) return Error(strformat("no paired client named %s", quote(name).c_str()));
  return writeFileAtomic(path(kClientsFileName), formatClientsFile(kept), 0600);
}

Result<std::vector<ClientRecord>> Pairing::readClients() {
  const std::string clientsPath = path(kClientsFileName);
  // No clients file yet means no paired clients, not an error.
  if (!isRegularFile(clientsPath)) return std::vector<ClientRecord>{};
  Result<std::string> text = readRegularFile(clientsPath, kMaxClientsFileBytes);
  if (!text.ok()) return text.error();
  return parseClientsFile(*text);
}

std::int64_t systemWallClock() { return static_cast<std::int64_t>(std::time(nullptr)); }

// RAND_bytes reports success as 1; any other result is false.
bool secureRandom(unsigned char* out, size_t size) { return RAND_bytes(out, static_cast<int>(size)) == 1; }

}  // namespace hb::front
