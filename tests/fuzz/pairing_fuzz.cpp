// Pairing links scanned from a QR code and the records of the pairing exchange. A link
// that parses is rebuilt from its contents and parses to the same contents.
#include "platform/json_full.h"
#include "core/phonelink/pairing_protocol.h"
#include "tests/fuzz/fuzz_support.h"

namespace json = platform::json;
using flarepost::PairingProtocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz_support::text(data, size);
  if (auto link = PairingProtocol::parseQrUrl(input)) {
    const std::string rebuilt = PairingProtocol::buildQrUrl(link->host, link->port, link->code, link->name,
                                                            link->macId, link->e2eRootKey, link->relayURL,
                                                            link->relayToken);
    auto again = PairingProtocol::parseQrUrl(rebuilt);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *link);
  }
  if (auto request = json::decode<PairingProtocol::PairRequest>(input)) {
    FUZZ_CHECK(json::decode<PairingProtocol::PairRequest>(json::encode(*request)) == *request);
  }
  if (auto response = json::decode<PairingProtocol::PairResponse>(input)) {
    FUZZ_CHECK(json::decode<PairingProtocol::PairResponse>(json::encode(*response)) == *response);
  }
  return 0;
}
