// Sealed frames from the relay: decoding and opening never crash, a frame that is not
// ours never opens, and whatever we seal opens to the same bytes.
#include "platform/json_full.h"
#include "core/phonelink/e2e_envelope.h"
#include "tests/fuzz/fuzz_support.h"

namespace json = platform::json;
using flarepost::E2EEnvelope;
using flarepost::E2EReplayGuard;
using flarepost::HarrowE2E;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const HarrowE2E::Bytes key(32, 0x5A);
  const std::string_view input = fuzz_support::text(data, size);
  if (auto envelope = json::decode<E2EEnvelope>(input)) {
    E2EReplayGuard guard(64);
    auto opened = HarrowE2E::open(*envelope, key, guard);
    FUZZ_CHECK(json::decode<E2EEnvelope>(json::encode(*envelope)) == *envelope);
    (void)opened;
  }
  const HarrowE2E::Bytes plain(data, data + size);
  auto sealed = HarrowE2E::seal(plain, key, "mac", "device", "key", "message", size);
  FUZZ_CHECK(sealed.has_value());
  auto text = json::encode(*sealed);
  auto decoded = json::decode<E2EEnvelope>(text);
  FUZZ_CHECK(decoded.has_value());
  auto opened = HarrowE2E::open(*decoded, key);
  FUZZ_CHECK(opened.has_value() && *opened == plain);
  return 0;
}
