#pragma once
// Client side of Unix-domain stream sockets. Writes never raise SIGPIPE, and no
// call waits past the stream's deadline: a peer that never accepts, never reads
// or never answers costs at most the time-out given to connect.
#include <chrono>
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
  using Clock = std::chrono::steady_clock;
  enum class Error { noEntry, socketFailed, pathTooLong, connectFailed, foreignPeer };
  struct Failure {
    Error error;
    std::string message;  // "socket(): ..." / "connect(): ..." with the system's text
  };
  // The longest path accepted, in bytes without the NUL (the macOS sockaddr_un limit).
  static constexpr std::size_t kMaxPathBytes = 103;

  // Connects to path. The connect, and every later write and read on the stream, end
  // at most timeoutSec after this call starts (a negative or NaN time-out is zero).
  // A connect that runs out fails with "connect(): " and the text of ETIMEDOUT.
  // With sameUserOnly the peer must run as our user, else the connection is refused.
  static std::optional<UnixStream> connect(const std::string& path, double timeoutSec, bool sameUserOnly,
                                           Failure* failure);

  UnixStream(UnixStream&& other) noexcept;
  UnixStream& operator=(UnixStream&& other) noexcept;
  UnixStream(const UnixStream&) = delete;
  UnixStream& operator=(const UnixStream&) = delete;
  ~UnixStream();

  // Writes every byte; false (errno set, ETIMEDOUT past the deadline) when a write
  // fails, writes nothing or cannot finish in time.
  bool writeAll(std::string_view data);
  // Reads up to and including the first line feed, or to end of stream, a failed read or
  // the deadline. Stops collecting once `limit` bytes or more are held.
  std::string readLine(std::size_t limit);
  // Reads what is there, up to size bytes: the count, 0 at end of stream, or -1 (errno set,
  // ETIMEDOUT when the wait ran out).
  long readSome(char* buffer, std::size_t size);
  // From now on each wait for data (readLine, readSome) or for room to write (writeAll)
  // ends after this many seconds without progress, in place of the connect deadline.
  void setReceiveTimeout(double seconds);
  void setSendTimeout(double seconds);
  void close();
  int fd() const { return fd_; }
  Clock::time_point deadline() const { return deadline_; }

 private:
  UnixStream(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  Clock::time_point waitEnd(short events) const;
  // Waits for `events` until the deadline: true when ready, false (errno set) otherwise.
  bool await(short events);
  int fd_ = -1;
  Clock::time_point deadline_;
  std::optional<Clock::duration> receiveTimeout_, sendTimeout_;
};

}  // namespace platform
