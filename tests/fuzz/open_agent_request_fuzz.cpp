// The open-agent interface evaluates a connection's bytes as they arrive: fed in any
// chunks, it must answer exactly as the whole-request evaluation does for the same
// bytes, and call the handler with the same request, once.
#include "core/control/open_agent_http_server.h"
#include "tests/fuzz/fuzz_support.h"

using flarepost::OpenAgentHTTPServer;

namespace {

struct Recorder {
  std::vector<OpenAgentHTTPServer::Request> seen;
  OpenAgentHTTPServer::Handler handler() {
    return [this](const OpenAgentHTTPServer::Request& r) -> OpenAgentHTTPServer::HandlerResult {
      seen.push_back(r);
      // The answer depends on the request, so that a request read wrongly shows.
      if (r.forceNew) return std::unexpected(OpenAgentHTTPServer::HandlerError::failed(r.prompt));
      return OpenAgentHTTPServer::Success{r.prompt, r.workspacePath, r.clientRequestId.has_value()};
    };
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz_support::text(data, size);
  if (input.empty()) return 0;
  // The first byte sets the chunk sizes: 1 to 64 bytes, cycling.
  const std::size_t step = (static_cast<unsigned char>(input[0]) % 64) + 1;
  const std::string_view bytes = input.substr(1);
  constexpr std::string_view token = "fuzz-token";

  Recorder chunked, whole;
  OpenAgentHTTPServer::RequestBuffer buffer;
  std::size_t fed = 0;
  std::size_t chunk = step;
  while (fed < bytes.size()) {
    const std::size_t n = std::min(chunk, bytes.size() - fed);
    buffer.append(bytes.substr(fed, n));
    fed += n;
    chunk = chunk % 64 + 1;
    const auto answer = buffer.respond(token, chunked.handler());
    const auto expected = OpenAgentHTTPServer::respondIfComplete(bytes.substr(0, fed), token, whole.handler());
    FUZZ_CHECK(answer == expected);
    FUZZ_CHECK(chunked.seen == whole.seen);
    if (answer) break;  // the server writes its one reply and closes
  }
  FUZZ_CHECK(chunked.seen.size() <= 1);
  return 0;
}
