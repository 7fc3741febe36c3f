// One DevTools command on its own connection against a bare WebSocket echo round trip
// (connect, one frame each way, close) on the same client stack.
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/json_full.h"
#include "core/control/cursor_cdp_transport.h"
#include "platform/websocket.h"
#include "platform/websocket_server.h"

using namespace flarepost;
using platform::websocket::Server;

namespace {

// Replies with one fixed Runtime.evaluate result carrying id 1 to the first message on a
// connection, whatever that message contained.
void answer(Server::Connection& conn) {
  if (conn.receive()) conn.sendText(R"({"id":1,"result":{"result":{"type":"boolean","value":true}}})");
}

// Sends the first received text back unchanged, so echoOnce gets its own request as the reply.
void echo(Server::Connection& conn) {
  if (auto text = conn.receive()) conn.sendText(*text);
}

// Points at the server's port on loopback, with a DevTools page path.
std::string pageUrl(const Server& server) { return "ws://127.0.0.1:" + std::to_string(server.port()) + "/devtools/page/b"; }

// The timing covers the whole cdpCall, connect and close included, with a 5-second limit; a failed
// call aborts rather than being counted as a fast one.
double cdpOnce(const std::string& url) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = CursorCDPJumpClient::cdpCall("Runtime.evaluate", platform::json::Json{{"expression", "true"}}, url, 5.0);
  auto t1 = std::chrono::steady_clock::now();
  if (!r) std::abort();
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

// Times the same steps by hand: the client is built and started, one frame goes each way within 5
// s, and the close gets 1 s.
double echoOnce(const std::string& url) {
  auto t0 = std::chrono::steady_clock::now();
  platform::websocket::Client client;
  client.start(url);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  if (!client.sendText(R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"true"}})", deadline)) std::abort();
  if (!client.receive(deadline)) std::abort();
  client.close(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

void BM_CdpCall(benchmark::State& state) {
  Server server(nullptr, answer);
  auto url = pageUrl(server);
  for (auto _ : state) benchmark::DoNotOptimize(cdpOnce(url));
}
BENCHMARK(BM_CdpCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EchoRoundTrip(benchmark::State& state) {
  Server server(nullptr, echo);
  auto url = pageUrl(server);
  for (auto _ : state) benchmark::DoNotOptimize(echoOnce(url));
}
BENCHMARK(BM_EchoRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Both in one run, interleaved, so that machine load affects them alike; "ratio" is
// cdpCall time over echo time (aim: at most 1.5).
void BM_CdpCallOverEcho(benchmark::State& state) {
  Server cdp(nullptr, answer);
  Server plain(nullptr, echo);
  auto cdpUrl = pageUrl(cdp);
  auto echoUrl = pageUrl(plain);
  double cdpTotal = 0, echoTotal = 0;
  // Each iteration runs one call of each kind back to back, each against its own server.
  for (auto _ : state) {
    cdpTotal += cdpOnce(cdpUrl);
    echoTotal += echoOnce(echoUrl);
  }
  state.counters["cdp_us"] = cdpTotal / static_cast<double>(state.iterations());
  state.counters["echo_us"] = echoTotal / static_cast<double>(state.iterations());
  // Guarded so that a zero echo total gives 0 rather than a division by zero.
  state.counters["ratio"] = echoTotal > 0 ? cdpTotal / echoTotal : 0;
}
// Fixed at 300 pairs so both means rest on the same count.
BENCHMARK(BM_CdpCallOverEcho)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(300);

}  // namespace
