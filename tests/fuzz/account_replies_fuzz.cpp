// Replies of the account service: a decoded record writes back to the same record.
#include "platform/json_full.h"
#include "core/cloud/harrow_account_client.h"
#include "tests/fuzz/fuzz_support.h"

namespace json = platform::json;
using namespace flarepost;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz_support::text(data, size);
  if (auto auth = json::decode<HarrowAuthResponse>(body)) {
    FUZZ_CHECK(json::decode<HarrowAuthResponse>(json::encode(*auth)) == *auth);
  }
  if (auto ticket = json::decode<HarrowRelayTicket>(body)) {
    FUZZ_CHECK(json::decode<HarrowRelayTicket>(json::encode(*ticket)) == *ticket);
  }
  return 0;
}
