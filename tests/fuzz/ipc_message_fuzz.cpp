// Requests from the hook bridge and replies from the desktop application over the local
// socket: a decoded record writes back to text that decodes to the same record.
#include "platform/json_full.h"
#include "core/foundation/ipc.h"
#include "tests/fuzz/fuzz_support.h"

namespace json = platform::json;
using flarepost::IPCReply;
using flarepost::IPCRequest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz_support::text(data, size);
  if (auto reply = json::decode<IPCReply>(input)) {
    FUZZ_CHECK(json::decode<IPCReply>(json::encode(*reply)) == *reply);
  }
  if (auto request = json::decode<IPCRequest>(input)) {
    FUZZ_CHECK(json::decode<IPCRequest>(json::encode(*request)) == *request);
  }
  return 0;
}
