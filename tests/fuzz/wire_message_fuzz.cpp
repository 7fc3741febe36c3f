// Messages from the phone or the relay: a decoded message writes back to text that
// decodes to the same message.
#include "platform/json_full.h"
#include "core/phonelink/wire_message.h"
#include "tests/fuzz/fuzz_support.h"

namespace json = platform::json;
using flarepost::WireMessage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = json::decode<WireMessage>(fuzz_support::text(data, size));
  if (!message) return 0;
  const std::string once = json::encode(*message);
  auto back = json::decode<WireMessage>(once);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(json::encode(*back) == once);
  return 0;
}
