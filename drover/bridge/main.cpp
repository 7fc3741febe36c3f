// drover-bridge: an agent's hook runs it with the event payload on standard input; it passes
// the payload to the hub as one line and, when the hub will answer, prints the answer.
// It always exits 0: a hook that fails must never block the agent.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "drover/src/bridge_payload.h"
#include "drover/src/env_text.h"
#include "drover/src/hook_dispatch.h"
#include "drover/src/hook_endpoint.h"
#include "platform/descriptors.h"
#include "platform/json_full.h"
#include "platform/unix_socket.h"

namespace {

using namespace vireo_drover;

constexpr std::size_t kMaxPayload = 16u << 20;
// The hub holds a request at most six hours; a little more covers the reply's travel.
constexpr double kHeldWaitSec = 6 * 3600 + 30;
constexpr double kSendWaitSec = 5;

// Gemini CLI shows a hook's standard error as a message whenever its standard output is
// empty: an empty object there leaves its screen alone and the reason where it was.
int quit(std::string_view source_label, const std::string& why) {
  if (source_label == "gemini") std::fputs("{}\n", stdout);
  std::fprintf(stderr, "drover-bridge: %s\n", why.c_str());
  return 0;
}

bool read_stdin(std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxPayload) return false;
  }
}

std::optional<std::string> caller_tty() {
  if (auto t = env_text::usable("TTY")) return t;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    if (const char* name = ::ttyname(fd)) return std::string(name);
  int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> name;
  if (const char* n = ::ttyname(fd)) name = n;
  ::close(fd);
  return name;
}

// Loopback TCP, fire and forget: whoever listens there cannot be checked, so no answer
// from it is ever taken.
bool send_tcp(std::uint16_t port, const std::string& line) {
  int fd = platform::descriptors::openSocket(AF_INET, SOCK_STREAM);
  if (fd < 0) return false;
  timeval tv{static_cast<time_t>(kSendWaitSec), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  for (std::string_view rest = line; ok && !rest.empty();) {
    ssize_t n = platform::descriptors::sendNoSignal(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bridge::CallerFacts facts;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--source" && i + 1 < argc) facts.source_label = argv[++i];
    else if (a.starts_with("--source=")) facts.source_label = std::string(a.substr(9));
    else if (a == "--event" && i + 1 < argc) facts.event = argv[++i];
    else if (a.starts_with("--event=")) facts.event = std::string(a.substr(8));
  }

  std::string input;
  if (!read_stdin(input)) return quit(facts.source_label, "the payload could not be read or exceeds 16 MiB");
  auto payload = platform::json::parse(input);
  if (!payload || !payload->is_object()) return quit(facts.source_label, "the payload is not one JSON object");
  facts.parent_pid = static_cast<std::uint32_t>(::getppid());
  facts.tty = caller_tty();
  bridge::complete_payload(*payload, facts);
  const std::string line = platform::json::compact(*payload) + "\n";
  const bool answered = hub_will_reply(*payload);

  const auto endpoint = hook_endpoint::current();
  platform::UnixStream::Failure failure{};
  auto stream = platform::UnixStream::connect(endpoint.socket_path, answered ? kHeldWaitSec : kSendWaitSec,
                                              /*sameUserOnly=*/true, &failure);
  if (!stream) {
    const bool sent = send_tcp(endpoint.port, line);
    return quit(facts.source_label, "hub socket " + endpoint.socket_path + ": " + failure.message +
                (sent ? "; sent to the loopback port without waiting for an answer" : "; no hub reached"));
  }
  if (!stream->writeAll(line))
    return quit(facts.source_label, std::string("sending to the hub failed: ") + std::strerror(errno));
  if (!answered) return 0;

  // The write side stays open: the hub drops a held request whose connection closes.
  std::string reply = stream->readLine(kMaxPayload);
  if (reply.empty() || reply.back() != '\n') return quit(facts.source_label, "no answer from the hub");
  auto out = bridge::reply_for_agent(facts.source_label, *payload, reply);
  if (!out) return 0;
  *out += '\n';
  std::fwrite(out->data(), 1, out->size(), stdout);
  std::fflush(stdout);
  return 0;
}
