// Bytes a peer writes to the hub's socket: one JSON event per line, several per
// connection. The hub answers or closes, stays up, and its snapshot stays valid JSON.
#include <sys/socket.h>

#include <chrono>
#include <memory>

#include "platform/json_full.h"
#include "drover/src/hub.h"
#include "platform/unix_socket.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vireo_drover;

namespace {

// A hub on a private socket; renewed now and then so that its table stays small.
Hub& hub() {
  static std::unique_ptr<Hub> current;
  static int uses = 0;
  static int generation = 0;
  if (!current || ++uses > 500) {
    current.reset();
    uses = 0;
    HubConfig config;
    config.default_socket_path = (fuzz_support::scratchHome() / ("hub" + std::to_string(generation++) + ".sock")).string();
    config.default_port = 0;  // any free loopback port
    config.server.hold_limit = std::chrono::milliseconds(1);
    config.clock = [] { return std::int64_t{1'700'000'000'000}; };
    current = std::make_unique<Hub>(std::move(config));
    FUZZ_CHECK(current->start(std::nullopt, 0, [](const std::string&) {}) == StartResult::started);
  }
  return *current;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Hub& h = hub();
  auto stream = platform::UnixStream::connect(*h.socket_path(), 10.0, true, nullptr);
  FUZZ_CHECK(stream.has_value());
  std::string bytes(fuzz_support::text(data, size));
  bytes.push_back('\n');
  (void)stream->writeAll(bytes);  // the hub may close early, on a first line that is not an object
  ::shutdown(stream->fd(), SHUT_WR);
  // Every reply is one line of JSON; the hub ends the stream after our end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const std::string line = stream->readLine(1 << 20);
    if (line.empty()) break;
    FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
    FUZZ_CHECK(line.back() == '\n');
    FUZZ_CHECK(platform::json::parse(line).has_value());
  }
  FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
  FUZZ_CHECK(platform::json::parse(h.snapshot_sessions()).has_value());
  return 0;
}
