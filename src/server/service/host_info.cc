/*
 * Turns what the system adapters read into advertised host values: the host name cut at its first
 * dot, a query's trimmed output or a fallback, the processor's "model name" from cpuinfo text, and
 * the addresses worth advertising. advertisableIPs filters whole interfaces first, then drops each
 * address that unspecifiedOrLoopback matches.
 */
#include "service/host_info.h"

#include <algorithm>

#include "base/strings.h"

namespace hb::service {

std::string osHostnameFrom(const Result<std::string>& systemName) {
  if (!systemName.ok() || systemName->empty()) return "whisper";
  const std::string& name = *systemName;
  size_t dot = name.find('.');
  // dot > 0 keeps a name that starts with a dot whole: "box.lan" becomes "box", ".lan" stays
  // ".lan".
  if (dot != std::string::npos && dot > 0) return name.substr(0, dot);
  return name;
}

std::string shortHostnameFrom(const Result<std::string>& queryOutput, const std::string& fallback) {
  if (queryOutput.ok()) {
    std::string_view name = trimSpace(*queryOutput);
    if (!name.empty()) return std::string(name);
  }
  return fallback;
}

std::string cpuLabelFromCpuinfo(std::string_view cpuinfo) {
  for (const std::string& line : split(cpuinfo, '\n')) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The key is trimmed, so "model name\t: X" matches; only the first colon splits, so colons
    // inside the value stay.
    if (trimSpace(std::string_view(line).substr(0, colon)) != "model name") continue;
    return std::string(trimSpace(std::string_view(line).substr(colon + 1)));
  }
  return "";
}

namespace {

bool unspecifiedOrLoopback(const IfAddress& a) {
  const auto& b = a.bytes;
  if (a.kind == IfAddress::Kind::kIPv4) {
    bool zero = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    return zero || b[0] == 127;
  }
  bool allZeroButLast = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; });
  // IPv6 bytes 0..14 all zero with byte 15 at 0 or 1.
  if (allZeroButLast && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  // IPv4-mapped forms of the same (::ffff:0.0.0.0, ::ffff:127.x.y.z).
  bool mapped =
      std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xff && b[11] == 0xff;
  if (mapped) return (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0) || b[12] == 127;
  return false;
}

}  // namespace

std::vector<std::string> advertisableIPs(const std::vector<Interface>& interfaces) {
  std::vector<std::string> out;
  for (const Interface& ifc : interfaces) {
    if (!ifc.up || !ifc.running || !ifc.multicast || ifc.loopback) continue;
    for (const IfAddress& a : ifc.addresses) {
      if (a.kind == IfAddress::Kind::kOther) continue;
      if (unspecifiedOrLoopback(a)) continue;
      out.push_back(a.text);
    }
  }
  return out;
}

}  // namespace hb::service
