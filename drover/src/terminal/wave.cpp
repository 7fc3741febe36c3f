/*
 * Talks to the Wave terminal over a local Unix socket to focus one block. The socket path is read
 * from the token's payload and checked to be a socket owned by the effective user; it is then
 * connected with read and write time-outs set. Each call writes one JSON request line with a fresh
 * lowercase id. It then reads lines, kept in a buffer across reads, until the reply carrying that
 * id arrives or the time-out runs out. focus_block authenticates with the token before sending the
 * focus request, and the jump raises the Wave app first.
 */
#include "drover/src/terminal/wave.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "drover/src/terminal/jump.h"
#include "platform/crypto.h"
#include "platform/json_full.h"
#include "platform/random.h"
#include "platform/text.h"

namespace vireo_drover::terminal {

namespace wave {

namespace {

// Bytes taken from the socket per read; a longer line is assembled over several reads.
constexpr std::size_t kReadBuffer = 8192;

std::string system_text(int err) { return std::strerror(err); }

// Drops the name of the failing call from the stream's message, so that only the reason follows
// "connect Wave socket: ".
std::string strip_call_prefix(std::string message) {
  for (std::string_view prefix : {"connect(): ", "socket(): "})
    if (message.starts_with(prefix)) return message.substr(prefix.size());
  return message;
}

std::expected<std::string, std::string> new_request_id() {
  auto id = platform::random::uuid();
  if (!id) return std::unexpected(id.error());
  for (char& c : *id)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return *id;
}

// Fractional seconds, as the stream's time-outs take them: 2500 ms gives 2.5.
double seconds_of(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

std::expected<std::string, std::string> socket_path_of(std::string_view jwt) {
  // The token is dot-separated. The payload is what lies between the first and second dots, or
  // everything after the first dot when there is no second one: "h.p.s" gives "p".
  const std::size_t first = jwt.find('.');
  if (first == std::string_view::npos) return std::unexpected(std::string("Wave JWT payload missing"));
  std::string_view payload = jwt.substr(first + 1);
  if (const std::size_t second = payload.find('.'); second != std::string_view::npos)
    payload = payload.substr(0, second);
  auto bytes = platform::crypto::base64UrlDecode(payload);
  if (!bytes) return std::unexpected(bytes.error());
  // The parser's own text would quote the payload, which is part of the token.
  auto claims = platform::json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!claims) return std::unexpected(std::string("Wave JWT payload is not JSON"));
  auto sock = claims->is_object() ? platform::json::getString(*claims, "sock") : std::nullopt;
  if (!sock || sock->empty()) return std::unexpected(std::string("Wave JWT sock claim missing"));
  return *sock;
}

std::expected<WaveRpcClient, std::string> WaveRpcClient::connect(std::string_view jwt) {
  return connect(jwt, kIoTimeout);
}

std::expected<WaveRpcClient, std::string> WaveRpcClient::connect(std::string_view jwt,
                                                                 std::chrono::milliseconds io_timeout) {
  auto path = socket_path_of(jwt);
  if (!path) return std::unexpected(path.error());
  // The path comes from another process's environment: only our own socket will do.
  struct stat st;
  // lstat does not follow a link, so a link to a socket fails the socket test below.
  if (::lstat(path->c_str(), &st) != 0) return std::unexpected("connect Wave socket: " + system_text(errno));
  if (!S_ISSOCK(st.st_mode)) return std::unexpected("connect Wave socket: " + system_text(ENOTSOCK));
  if (st.st_uid != ::geteuid()) return std::unexpected("connect Wave socket: " + system_text(EACCES));
  platform::UnixStream::Failure failure{};
  const double timeout = seconds_of(io_timeout);
  auto stream = platform::UnixStream::connect(*path, timeout, true, &failure);
  if (!stream) return std::unexpected("connect Wave socket: " + strip_call_prefix(failure.message));
  stream->setReceiveTimeout(timeout);
  stream->setSendTimeout(timeout);
  return WaveRpcClient(std::move(*stream), io_timeout);
}

std::expected<void, std::string> WaveRpcClient::authenticate(std::string_view jwt) {
  // The token goes as the request's data, routed to "$control".
  return call("authenticate", platform::json::Json(std::string(jwt)), std::string("$control"));
}

std::expected<std::optional<std::string>, std::string> WaveRpcClient::read_line(
    std::chrono::steady_clock::time_point until) {
  for (;;) {
    // Lines already buffered are handed out before any read: with "a\nb" buffered, "a" comes back
    // and "b" stays.
    if (const std::size_t nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::unexpected(system_text(ETIMEDOUT));
    // Each read waits the smaller of the time left before the deadline and one I/O time-out.
    stream_.setReceiveTimeout(seconds_of(std::min<std::chrono::steady_clock::duration>(left, io_timeout_)));
    char chunk[kReadBuffer];
    const long n = stream_.readSome(chunk, sizeof chunk);
    if (n < 0) return std::unexpected(system_text(errno));
    // End of stream: with nothing buffered the caller gets nullopt, which call reports as closed
    // before its reply.
    if (n == 0) {
      if (buffer_.empty()) return std::optional<std::string>();
      std::string line = std::move(buffer_);  // a last line without its line feed
      buffer_.clear();
      return line;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::expected<void, std::string> WaveRpcClient::call(std::string_view command, const platform::json::Json& data,
                                                     const std::optional<std::string>& route) {
  auto reqid = new_request_id();
  if (!reqid) return std::unexpected(reqid.error());
  platform::json::Json request = platform::json::Json::object();
  request["command"] = std::string(command);
  request["data"] = data;
  request["reqid"] = *reqid;
  if (route) request["route"] = *route;
  request["timeout"] = 2000;
  // Sorted keys give the order command, data, reqid, route, timeout.
  if (!stream_.writeAll(platform::json::compact(request) + "\n")) return std::unexpected(system_text(errno));

  // Replies to other requests are skipped for the time-out in all, not for ever.
  const auto until = std::chrono::steady_clock::now() + io_timeout_;
  for (;;) {
    auto line = read_line(until);
    if (!line) return std::unexpected(line.error());
    if (!*line) return std::unexpected(std::string("Wave RPC closed before response"));
    // Any line that is not valid UTF-8 or not JSON ends the call with an error, whether or not it
    // answers this request. Only a valid object with another resid, or with none, is skipped.
    if (!platform::text::isValidUtf8(**line)) return std::unexpected(std::string("Wave RPC reply is not valid UTF-8"));
    auto reply = platform::json::parseOrError(platform::text::trim(**line));
    if (!reply) return std::unexpected(reply.error());
    if (!reply->is_object()) continue;
    if (platform::json::getString(*reply, "resid") != *reqid) continue;
    if (auto error = platform::json::getString(*reply, "error"); error && !error->empty())
      return std::unexpected("Wave RPC error: " + *error);
    return {};
  }
}

std::expected<void, std::string> focus_block(std::string_view block_id, std::string_view tab_id, std::string_view jwt) {
  return focus_block(block_id, tab_id, jwt, kIoTimeout);
}

std::expected<void, std::string> focus_block(std::string_view block_id, std::string_view tab_id, std::string_view jwt,
                                             std::chrono::milliseconds io_timeout) {
  auto client = WaveRpcClient::connect(jwt, io_timeout);
  if (!client) return std::unexpected(client.error());
  if (auto done = client->authenticate(jwt); !done) return done;
  // The focus request names the block as its data and is routed to the tab as "tab:" followed by
  // the tab id.
  return client->call("setblockfocus", platform::json::Json(std::string(block_id)), "tab:" + std::string(tab_id));
}

}  // namespace wave

namespace jump {

JumpResult jump_wave(const std::optional<std::string>& block_id, const std::optional<std::string>& tab_id,
                     const std::optional<std::string>& jwt) {
  // Wave is raised by name and, if that fails, by its bundle identifier; failing both is ignored.
  if (!activate_app("Wave")) (void)activate_bundle("dev.commandline.waveterm");
  const auto given = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  // Unless all three values are non-empty, only the app is raised, and the jump still counts as
  // focused.
  if (given(block_id) && given(tab_id) && given(jwt)) {
    if (auto done = wave::focus_block(*block_id, *tab_id, *jwt); !done) return JumpResult::failed(done.error());
  }
  return JumpResult::focused();
}

}  // namespace jump

}  // namespace vireo_drover::terminal
