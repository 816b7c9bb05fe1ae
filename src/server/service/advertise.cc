#include "service/advertise.h"

#include "base/atomic_file.h"
#include "base/strings.h"
#include "service/benchmark.h"

namespace hb::service {

std::vector<std::string> baseText(const std::string& modelName, const std::string& cpu) {
  std::vector<std::string> txt = {"path=/inference", "api=whisper.cpp", "model=" + modelName, "version=1"};
  if (!cpu.empty()) txt.push_back("cpu=" + cpu);
  return txt;
}

std::vector<std::string> textWithRTF(const std::vector<std::string>& base, double rtf) {
  std::vector<std::string> txt = base;
  txt.push_back("rtf=" + formatRTF(rtf));
  return txt;
}

std::string endpointText(int port, const std::string& displayHost, const std::string& modelName,
                         const std::string& cpu, double rtf) {
  std::string s = strformat("local=127.0.0.1:%d\n", port);
  s += strformat("display=%s:%d\n", displayHost.c_str(), port);
  s += "model=" + modelName + "\n";
  if (!cpu.empty()) s += "cpu=" + cpu + "\n";
  if (rtf > 0) s += "rtf=" + formatRTF(rtf) + "\n";
  return s;
}

void writeEndpointFile(Logger& log, const std::string& path, int port, const std::string& displayHost,
                       const std::string& modelName, const std::string& cpu, double rtf) {
  Status st = writeFileAtomic(path, endpointText(port, displayHost, modelName, cpu, rtf), 0644);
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

std::string resolveModelName(const std::string& modelPath) {
  Result<std::string> named = readFile(modelPath + ".name", 64 * 1024);
  if (named.ok()) {
    std::string_view name = trimSpace(*named);
    if (!name.empty()) return std::string(name);
  }
  return lastElement(modelPath);
}

}  // namespace hb::service
