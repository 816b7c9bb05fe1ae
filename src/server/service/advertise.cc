/*
 * Builds everything a serving process publishes about itself. baseText and frontText make the
 * DNS-SD TXT strings; fitLabel and fitText cut names and strings to DNS limits; textWithRTF adds
 * the benchmark figure once it is known. QueuedText sits in front of a registration and appends
 * "queue=" to every TXT set it sends. writeEndpointFile renders endpointText into a file for the
 * client on the same machine, and resolveModelName cleans the model name that goes into both.
 */
#include "service/advertise.h"

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/strings.h"
#include "service/benchmark.h"

namespace hb::service {

// The fixed strings always come first, in this order; cpu and gpu are left out when they are
// empty.
std::vector<std::string> baseText(const std::string& modelName, const std::string& cpu, const std::string& gpu) {
  std::vector<std::string> txt = {"path=/inference", "api=whisper.cpp", "model=" + modelName, "version=1"};
  if (!cpu.empty()) txt.push_back("cpu=" + cpu);
  if (!gpu.empty()) txt.push_back("gpu=" + gpu);
  return txt;
}

std::string fitLabel(Logger& log, const char* what, const std::string& name) {
  constexpr std::size_t kMaxLabel = 63;
  // A 70-byte name is cut to at most 63 bytes. It can be fewer when a multi-byte character would
  // straddle the limit.
  if (name.size() <= kMaxLabel) return name;
  std::string cut(utf8Prefix(name, kMaxLabel));
  log.printf("hushbeacon: warn: %s %s is longer than %zu bytes; using %s", what, quote(name).c_str(), kMaxLabel,
             quote(cut).c_str());
  return cut;
}

// Takes the vector by value, cuts strings in place and returns it; strings of 255 bytes or fewer
// pass unchanged.
std::vector<std::string> fitText(Logger& log, std::vector<std::string> txt) {
  constexpr std::size_t kMaxString = 255;
  for (std::string& s : txt) {
    if (s.size() <= kMaxString) continue;
    std::string cut(utf8Prefix(s, kMaxString));
    log.printf("hushbeacon: warn: TXT string %s is longer than %zu bytes; cut to %s", quote(s).c_str(), kMaxString,
               quote(cut).c_str());
    s = std::move(cut);
  }
  return txt;
}

std::vector<std::string> textWithRTF(const std::vector<std::string>& base, double rtf) {
  // base is copied, so the same base can be reused when a later figure replaces this one.
  std::vector<std::string> txt = base;
  txt.push_back("rtf=" + formatRTF(rtf));
  return txt;
}

std::string endpointText(int port, const std::string& displayHost, const std::string& modelName, const std::string& cpu,
                         double rtf, int displayPort, std::string_view fingerprint) {
  std::string s = strformat("local=127.0.0.1:%d\n", port);
  // port 8080 with displayPort 0 gives "display=<host>:8080"; displayPort 443 gives ":443"
  // instead.
  s += strformat("display=%s:%d\n", displayHost.c_str(), displayPort != 0 ? displayPort : port);
  s += "model=" + modelName + "\n";
  if (!cpu.empty()) s += "cpu=" + cpu + "\n";
  // An rtf of 0 or below writes no rtf line.
  if (rtf > 0) s += "rtf=" + formatRTF(rtf) + "\n";
  if (!fingerprint.empty()) s += "pk=" + std::string(fingerprint) + "\n";
  return s;
}

std::vector<std::string> frontText(std::string_view fingerprint, bool pairing) {
  std::vector<std::string> txt;
  // With no fingerprint and pairing false the result is empty.
  if (!fingerprint.empty()) {
    txt.emplace_back("tls=1");
    txt.push_back("pk=" + std::string(fingerprint));
  }
  if (pairing) txt.emplace_back("auth=pair");
  return txt;
}

std::vector<std::string> textWithQueue(std::vector<std::string> txt, int held) {
  // {"a"} with held 3 becomes {"a", "queue=3"}.
  txt.push_back(strformat("queue=%d", held));
  return txt;
}

QueuedText::QueuedText(net::MdnsHandle& inner, std::vector<std::string> txt) : inner_(inner), txt_(std::move(txt)) {}

void QueuedText::setText(std::vector<std::string> txt) {
  std::lock_guard lock(mu_);
  // The set is stored without the queue string, so later calls can append the current length
  // afresh.
  txt_ = std::move(txt);
  // Sending while holding the lock keeps two concurrent updates from reaching inner in the
  // opposite order from the one in which they were stored.
  inner_.setText(textWithQueue(txt_, held_));
}

void QueuedText::setQueue(int held) {
  std::lock_guard lock(mu_);
  // An unchanged count sends nothing.
  if (held == held_) return;
  held_ = held;
  inner_.setText(textWithQueue(txt_, held_));
}

void writeEndpointFile(Logger& log, const std::string& path, int port, const std::string& displayHost,
                       const std::string& modelName, const std::string& cpu, double rtf, int displayPort,
                       std::string_view fingerprint) {
  // A user's server writes into $XDG_RUNTIME_DIR/hushbeacon, which may not
  // exist yet: that one folder is made, private to the user. Nothing further
  // up is made: a path whose folders are missing is a mistake to report.
  Status st = Ok();
  // "a/b/c" makes folder "a/b"; a bare "c" or "/c" makes no folder at all.
  if (const auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    st = makeFolder(path.substr(0, slash), 0700);
  }
  // The file is written only when the folder step succeeded.
  if (st.ok())
    st = writeFileAtomic(path, endpointText(port, displayHost, modelName, cpu, rtf, displayPort, fingerprint), 0644);
  if (!st.ok()) {
    log.printf("hushbeacon: warn: could not write %s: %s", path.c_str(), st.error().message().c_str());
  }
}

namespace {

// The last element of a slash-separated path; "." for an empty one.
std::string lastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string withoutControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // C0 bytes below 0x20 and DEL each become one blank; every other byte, including the rest of
    // UTF-8, is copied as is.
    if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += ' ';  // U+0080..U+009F, which includes NEL
      // Skips the second byte, so the two-byte encoding of a C1 character yields a single blank.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string resolveModelName(const std::string& modelPath) {
  // At most 64 KiB is read; a missing or unreadable file falls through to the path's last element.
  Result<std::string> named = readFile(modelPath + ".name", 64 * 1024);
  if (named.ok()) {
    const std::string clean = withoutControls(trimSpace(*named));
    // Trimmed a second time because a control byte at either edge has just become a blank.
    std::string_view name = trimSpace(clean);
    // A name that is blank after cleaning also falls back to the path.
    if (!name.empty()) return std::string(name);
  }
  // The path comes from our own flags, but a file name may hold a newline too.
  return withoutControls(lastElement(modelPath));
}

}  // namespace hb::service
