// libFuzzer target for what the server reads that others can write: the
// pairing request body that any client of the LAN sends, and the pairing
// files in the state folder. Each parser must either refuse the input or
// give a record that survives a round trip through its writer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/front/pairing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)hb::front::parsePairRequest(text);
  (void)hb::front::cleanClientName(text);

  if (std::optional<hb::front::CodeRecord> code = hb::front::parseCodeFile(text)) {
    const std::optional<hb::front::CodeRecord> again = hb::front::parseCodeFile(hb::front::formatCodeFile(*code));
    if (!again || again->hash != code->hash || again->made != code->made || again->wrongTries != code->wrongTries) {
      std::abort();
    }
  }
  const std::vector<hb::front::ClientRecord> clients = hb::front::parseClientsFile(text);
  const std::vector<hb::front::ClientRecord> again = hb::front::parseClientsFile(hb::front::formatClientsFile(clients));
  if (again.size() != clients.size()) std::abort();
  for (size_t i = 0; i < clients.size(); ++i) {
    if (again[i].hash != clients[i].hash || again[i].paired != clients[i].paired || again[i].name != clients[i].name) {
      std::abort();
    }
  }
  return 0;
}
