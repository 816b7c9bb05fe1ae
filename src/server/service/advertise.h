// What a serving process tells others about itself: the DNS-SD TXT strings
// and the endpoint file that the desktop client on the same machine reads.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "net/mdns_registrar.h"

namespace hb::service {

// "path=/inference", "api=whisper.cpp", "model=<name>", "version=1",
// "cpu=<label>" when the label is not empty, and "gpu=<name>" when a GPU
// runs the model (`gpu` not empty). The processor's label stays in "cpu"
// either way: clients show both.
std::vector<std::string> baseText(const std::string& modelName, const std::string& cpu, const std::string& gpu);

// `name` shortened to a DNS label's 63 bytes at a character boundary, with a
// warning naming `what` ("instance name", "host name") when it was cut. A
// name that is too long is not a reason to refuse service: under a service
// manager that would only restart the program forever.
std::string fitLabel(Logger& log, const char* what, const std::string& name);

// Each string cut to the 255 bytes a TXT character-string holds, at a
// character boundary, with a warning for each one that was cut.
std::vector<std::string> fitText(Logger& log, std::vector<std::string> txt);

// A copy of `base` followed by "rtf=" and the formatted figure.
std::vector<std::string> textWithRTF(const std::vector<std::string>& base, double rtf);

// The endpoint file's content: local, display, model, then cpu when not
// empty, then rtf when rtf > 0, then pk when `fingerprint` is not empty; one
// "key=value\n" line each. `port` is whisper-server's on loopback (where this
// machine's client goes, nothing crossing the network); the display line
// names the advertised port, `displayPort`, or `port` when that is 0.
std::string endpointText(int port, const std::string& displayHost, const std::string& modelName, const std::string& cpu,
                         double rtf, int displayPort = 0, std::string_view fingerprint = {});

// Replaces the file at `path` with endpointText(...), mode 0644, without ever
// writing through whatever is at `path` (a planted symlink is replaced, not
// followed). A failure is logged as a warning and otherwise ignored.
void writeEndpointFile(Logger& log, const std::string& path, int port, const std::string& displayHost,
                       const std::string& modelName, const std::string& cpu, double rtf, int displayPort = 0,
                       std::string_view fingerprint = {});

// The TXT strings that describe the front: "tls=1" and "pk=<fingerprint>"
// when it speaks TLS (a fingerprint is given), "auth=pair" when clients must pair.
std::vector<std::string> frontText(std::string_view fingerprint, bool pairing);

// `txt` followed by "queue=<held>".
std::vector<std::string> textWithQueue(std::vector<std::string> txt, int held);

// A registration whose TXT set always ends with the front's queue length:
// setText replaces the strings before it (the benchmark's rtf goes that way),
// setQueue the length. Either sends the whole set, the queue only when it
// changed. Thread-safe; `inner` outlives it.
class QueuedText final : public net::MdnsHandle {
 public:
  QueuedText(net::MdnsHandle& inner, std::vector<std::string> txt);
  void setText(std::vector<std::string> txt) override;
  void setQueue(int held);
  void shutdown() override { inner_.shutdown(); }

 private:
  net::MdnsHandle& inner_;
  std::mutex mu_;
  std::vector<std::string> txt_;
  int held_ = 0;
};

// The model's advertised name: the trimmed content of "<modelPath>.name" when
// readable and not blank, else the last element of `modelPath`. Control
// characters (C0, DEL, C1) become blanks: the name ends up as one line of the
// endpoint file, where a newline would add lines of its own.
std::string resolveModelName(const std::string& modelPath);

// `text` with every control character replaced by a blank.
std::string withoutControls(std::string_view text);

}  // namespace hb::service
