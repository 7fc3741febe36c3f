/*
 * Connects Unix-domain stream sockets under one deadline and then reads and writes on them without
 * blocking past it. connect turns the caller's time-out into a fixed deadline, makes the
 * descriptor through descriptors::openSocket, connects within that deadline by a platform-specific
 * path, and can check the peer's user id. Every later read or write first waits in await, whose
 * end comes from waitEnd: the connect deadline, or a fresh per-wait limit once setReceiveTimeout
 * or setSendTimeout was called. The recv or send that follows uses MSG_DONTWAIT, so it cannot
 * block after the wait.
 */
#include "platform/unix_socket.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/descriptors.h"

namespace platform {

namespace {

using Clock = UnixStream::Clock;

Clock::time_point deadlineAfter(double seconds) {
  // Clamping keeps the double-to-duration conversion in range: NaN, zero and negatives give a
  // deadline that has already passed, and an infinite time-out becomes ten years.
  if (!(seconds > 0)) seconds = 0;                  // NaN and negatives
  seconds = std::min(seconds, 10.0 * 365 * 86400);  // far, yet representable
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Milliseconds left, rounded up so a wait never ends just short of the deadline; 0 when past.
int millisecondsLeft(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounding up means that with 1.2 ms left the wait is 2 ms, not 1, so a poll that returns
  // "nothing yet" really is past the deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap keeps the value inside poll's int argument.
  return static_cast<int>(std::min<long long>(ms, 1'000'000'000));
}

#if !defined(__APPLE__)
// Linux bounds a blocking connect to a full backlog by the send time-out (a
// non-blocking one fails at once with EAGAIN instead of waiting).
void setSendTimeout(int fd, Clock::time_point deadline) {
  auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  timeval tv{};
  // The time left is split into seconds and microseconds; for example, 1.5 s left gives 1 s and
  // 500000 µs.
  tv.tv_sec = static_cast<time_t>(us / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean "wait for ever"
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}
#endif

// 0 on success, else the errno of the failure (ETIMEDOUT when the deadline passed).
int connectBefore(int fd, const sockaddr_un& addr, Clock::time_point deadline) {
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
#if defined(__APPLE__)
  // On macOS the connect runs non-blocking and poll finishes it; the saved flags are restored
  // afterwards, so the descriptor leaves in its earlier mode.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, sa, sizeof(addr));
  int err = rc == 0 ? 0 : errno;
  // Both EINPROGRESS and EINTR mean the attempt carries on in the background, so the code waits
  // for the socket to become writable instead of calling connect again.
  if (err == EINPROGRESS || err == EINTR) {
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, millisecondsLeft(deadline));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n == 0 ? ETIMEDOUT : errno;
        break;
      }
      // Writability only says that the attempt ended; SO_ERROR holds its outcome, 0 on success,
      // and that becomes the return value.
      socklen_t len = sizeof(err);
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      break;
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return err;
#else
  // On Linux a blocking connect is bounded by SO_SNDTIMEO and repeated on EINTR; the time-out is
  // recomputed from the same deadline each time, so interruptions never extend it.
  for (;;) {
    if (millisecondsLeft(deadline) == 0) return ETIMEDOUT;
    setSendTimeout(fd, deadline);
    if (::connect(fd, sa, sizeof(addr)) == 0) return 0;
    int err = errno;
    if (err == EINTR) continue;
    // The send time-out ran out while the listener's backlog stayed full.
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS) return ETIMEDOUT;
    return err;
  }
#endif
}

}  // namespace

std::optional<uid_t> peerUid(int fd) {
#if defined(__APPLE__)
  uid_t uid;
  gid_t gid;
  if (getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return uid;
#else
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
#endif
}

std::optional<UnixStream> UnixStream::connect(const std::string& path, double timeoutSec, bool sameUserOnly,
                                              Failure* failure) {
  const Clock::time_point deadline = deadlineAfter(timeoutSec);
  auto fail = [&](Error e, std::string msg, int code = 0) -> std::optional<UnixStream> {
    if (failure) *failure = Failure{e, std::move(msg), code};
    return std::nullopt;
  };
  struct stat st;
  // lstat does not follow a final symlink; when nothing exists at the path this gives noEntry
  // before any descriptor is made.
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::noEntry, "no socket");

  int fd = descriptors::openSocket(AF_UNIX, SOCK_STREAM);
  if (fd < 0) {
    int err = errno;
    return fail(Error::socketFailed, std::string("socket(): ") + std::strerror(err), err);
  }
  // The stream owns fd from here on, so each failure return below closes it through the
  // destructor.
  UnixStream stream(fd, deadline);

  sockaddr_un addr;
  // The zeroed structure supplies the terminating NUL: at most 103 bytes are copied into sun_path,
  // which holds at least 104.
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.size() > kMaxPathBytes) return fail(Error::pathTooLong, "socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());

  if (int err = connectBefore(fd, addr, deadline); err != 0)
    return fail(Error::connectFailed, std::string("connect(): ") + std::strerror(err), err);

  if (sameUserOnly) {
    auto uid = peerUid(fd);
    // The peer is compared against the effective user id; a peer whose uid cannot be read is
    // refused as well.
    if (!uid || *uid != ::geteuid())
      return fail(Error::foreignPeer, std::string("connect(): ") + std::strerror(EACCES));
  }
  return stream;
}

UnixStream::UnixStream(UnixStream&& other) noexcept
    : fd_(other.fd_),
      deadline_(other.deadline_),
      receiveTimeout_(other.receiveTimeout_),
      sendTimeout_(other.sendTimeout_) {
  // The source is left with -1, so its destructor and close() do nothing.
  other.fd_ = -1;
}

UnixStream& UnixStream::operator=(UnixStream&& other) noexcept {
  // The self check matters because close() below would otherwise close the very descriptor that is
  // about to be kept.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    deadline_ = other.deadline_;
    receiveTimeout_ = other.receiveTimeout_;
    sendTimeout_ = other.sendTimeout_;
    other.fd_ = -1;
  }
  return *this;
}

UnixStream::~UnixStream() { close(); }

void UnixStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {
// This uses the same clamping as deadlineAfter but yields a length, which waitEnd adds to the
// moment each wait starts.
Clock::duration durationOf(double seconds) {
  if (!(seconds > 0)) seconds = 0;
  seconds = std::min(seconds, 10.0 * 365 * 86400);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}
}  // namespace

void UnixStream::setReceiveTimeout(double seconds) { receiveTimeout_ = durationOf(seconds); }
void UnixStream::setSendTimeout(double seconds) { sendTimeout_ = durationOf(seconds); }

UnixStream::Clock::time_point UnixStream::waitEnd(short events) const {
  const auto& timeout = (events & POLLOUT) ? sendTimeout_ : receiveTimeout_;
  // With a time-out set for that direction, each wait gets its own window from now, for example 2
  // s per readSome however old the stream is. Without one, all waits share the fixed connect
  // deadline.
  return timeout ? Clock::now() + *timeout : deadline_;
}

bool UnixStream::await(short events) {
  const Clock::time_point end = waitEnd(events);
  for (;;) {
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, millisecondsLeft(end));
    // A signal retries with the same end, so interruptions do not lengthen the total wait.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    return true;  // ready, or an error/hang-up that the next call reports
  }
}

bool UnixStream::writeAll(std::string_view data) {
  while (!data.empty()) {
    if (!await(POLLOUT)) return false;
    // MSG_DONTWAIT keeps the send from blocking; EAGAIN loops back to await, which again honours
    // the end time.
    ssize_t n = descriptors::sendNoSignal(fd_, data.data(), data.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // A zero-byte write makes no progress; EIO gives the caller an errno to report.
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    // After a partial write only the bytes sent are dropped, and the loop sends the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

long UnixStream::readSome(char* buffer, std::size_t size) {
  for (;;) {
    if (!await(POLLIN)) return -1;
    ssize_t n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return static_cast<long>(n);
  }
}

std::string UnixStream::readLine(std::size_t limit) {
  std::string out;
  char buf[4096];
  // The limit is checked only between chunks of up to 4096 bytes, so the result can exceed it. For
  // example, with limit 10 and a first chunk of 4096 bytes without a line feed, 4096 bytes come
  // back.
  while (out.size() < limit) {
    if (!await(POLLIN)) break;
    ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
    if (nl) {
      // The line feed is kept in the result.
      out.append(buf, static_cast<std::size_t>(nl - buf + 1));
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace platform
