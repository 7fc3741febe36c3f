#pragma once
// Client side of Unix-domain stream sockets. Writes never raise SIGPIPE.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace platform {

// The user id of the process at the other end of a connected Unix-domain socket.
std::optional<uid_t> peerUid(int fd);

class UnixStream {
 public:
  enum class Error { noEntry, socketFailed, pathTooLong, connectFailed, foreignPeer };
  struct Failure {
    Error error;
    std::string message;  // "socket(): ..." / "connect(): ..." with the system's text
  };
  // The longest path accepted, in bytes without the NUL (the macOS sockaddr_un limit).
  static constexpr std::size_t kMaxPathBytes = 103;

  // Connects to path. With a receive time-out each read gives up after that many seconds.
  // With sameUserOnly the peer must run as our user, else the connection is refused.
  static std::optional<UnixStream> connect(const std::string& path, std::optional<double> recvTimeoutSec,
                                           bool sameUserOnly, Failure* failure);

  UnixStream(UnixStream&& other) noexcept;
  UnixStream& operator=(UnixStream&& other) noexcept;
  UnixStream(const UnixStream&) = delete;
  UnixStream& operator=(const UnixStream&) = delete;
  ~UnixStream();

  // Writes every byte; false (errno set) when a write fails or writes nothing.
  bool writeAll(std::string_view data);
  // Reads up to and including the first line feed, or to end of stream, a failed read or
  // the receive time-out. Stops collecting once `limit` bytes or more are held.
  std::string readLine(std::size_t limit);
  void close();
  int fd() const { return fd_; }

 private:
  explicit UnixStream(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform
