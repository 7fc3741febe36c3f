// Server CPU time for one 256 KiB open-agent request sent as 1-byte writes against the
// same request sent in one write. The client is a thread whose own CPU time is taken
// out of the process's, leaving the server's. "ratio" is the 1-byte time over the
// one-write time. Each 1-byte write costs the server a wake-up and a read (two system
// calls) whatever it does with the byte; the evaluation's own share is the second benchmark.
#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "core/control/open_agent_http_server.h"

using flarepost::OpenAgentHTTPServer;

namespace {

std::string request() {
  const std::string head = "POST /v1/open-agent HTTP/1.1\r\nAuthorization: Bearer tok\r\nContent-Length: ";
  std::string body = R"({"workspacePath":"/w","prompt":")";
  const std::size_t total = 262144;
  const std::size_t fixed = head.size() + 6 + 4 + body.size() + 2;
  body += std::string(total - fixed, 'x') + "\"}";
  return head + std::to_string(body.size()) + "\r\n\r\n" + body;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Server CPU seconds for one request written in pieces of `piece` bytes by a client
// thread: the process's CPU time less the client thread's own.
double serveOnce(std::uint16_t port, const std::string& raw, std::size_t piece) {
  const double before = cpuSeconds();
  double client = 0;
  bool ok = false;
  std::thread([&] {
    const double start = threadCpuSeconds();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      bool sent = true;
      for (std::size_t at = 0; sent && at < raw.size();) {
        ssize_t n = send(fd, raw.data() + at, std::min(piece, raw.size() - at), MSG_NOSIGNAL);
        sent = n > 0;
        if (sent) at += static_cast<std::size_t>(n);
      }
      char buf[4096];
      ssize_t n = sent ? recv(fd, buf, sizeof buf, 0) : 0;
      ok = n > 12 && std::string(buf, 12) == "HTTP/1.1 200";
    }
    close(fd);
    client = threadCpuSeconds() - start;
  }).join();
  if (!ok) std::abort();
  return cpuSeconds() - before - client;
}

void BM_OpenAgentByteWritesOverOneWrite(benchmark::State& state) {
  OpenAgentHTTPServer server("tok", 0, [](const OpenAgentHTTPServer::Request&) -> OpenAgentHTTPServer::HandlerResult {
    return OpenAgentHTTPServer::Success{"c", "/w", false};
  });
  server.start();
  const auto port = server.listeningPort(std::chrono::seconds(5));
  if (port == 0) std::abort();
  const std::string raw = request();
  double bytes = 0, whole = 0;
  for (auto _ : state) {
    bytes += serveOnce(port, raw, 1);
    whole += serveOnce(port, raw, raw.size());
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["byte_writes_ms"] = bytes / n * 1e3;
  state.counters["one_write_ms"] = whole / n * 1e3;
  state.counters["ratio"] = whole > 0 ? bytes / whole : 0;
}
BENCHMARK(BM_OpenAgentByteWritesOverOneWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The evaluation alone, without sockets: 1-byte appends to one connection buffer against
// one append of the whole request (aim: at most 10).
void BM_OpenAgentEvaluationByteAppendsOverOneAppend(benchmark::State& state) {
  const std::string raw = request();
  OpenAgentHTTPServer::Handler handler = [](const OpenAgentHTTPServer::Request&) -> OpenAgentHTTPServer::HandlerResult {
    return OpenAgentHTTPServer::Success{"c", "/w", false};
  };
  double bytes = 0, whole = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    OpenAgentHTTPServer::RequestBuffer buffer;
    std::optional<std::string> reply;
    for (std::size_t i = 0; i < raw.size() && !reply; ++i) {
      buffer.append(std::string_view(raw).substr(i, 1));
      reply = buffer.respond("tok", handler);
    }
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(reply);
    auto once = OpenAgentHTTPServer::respondIfComplete(raw, "tok", handler);
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(once);
    if (!reply || reply != once) std::abort();
    bytes += std::chrono::duration<double, std::milli>(t1 - t0).count();
    whole += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["byte_appends_ms"] = bytes / n;
  state.counters["one_append_ms"] = whole / n;
  state.counters["ratio"] = whole > 0 ? bytes / whole : 0;
}
BENCHMARK(BM_OpenAgentEvaluationByteAppendsOverOneAppend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
