#include "base/error_context.h"

namespace hb {

std::optional<std::string> contextOf(const Error& error, const ErrorCode& code) {
  for (const Error* e = &error; e != nullptr; e = e->inner()) {
    const Error* in = e->inner();
    if (in == nullptr || !in->is(code) || in->inner() != nullptr) continue;
    // The inner one is the leaf with the code: the layer around it reads
    // "context: <leaf message>".
    const std::string& m = e->message();
    const std::string suffix = ": " + in->message();
    if (m.size() < suffix.size() || m.compare(m.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return std::nullopt;
    }
    return m.substr(0, m.size() - suffix.size());
  }
  return std::nullopt;
}

}  // namespace hb
