#include "platform/unix_socket.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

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

std::optional<UnixStream> UnixStream::connect(const std::string& path, std::optional<double> recvTimeoutSec,
                                              bool sameUserOnly, Failure* failure) {
  auto fail = [&](Error e, std::string msg) -> std::optional<UnixStream> {
    if (failure) *failure = Failure{e, std::move(msg)};
    return std::nullopt;
  };
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::noEntry, "no socket");

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return fail(Error::socketFailed, std::string("socket(): ") + std::strerror(errno));
  UnixStream stream(fd);
#if defined(SO_NOSIGPIPE)
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof(one));
#endif

  sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.size() > kMaxPathBytes) return fail(Error::pathTooLong, "socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());

  if (recvTimeoutSec && std::isfinite(*recvTimeoutSec) && *recvTimeoutSec >= 0) {
    timeval tv{};
    double whole = std::floor(*recvTimeoutSec);
    tv.tv_sec = static_cast<time_t>(std::min(whole, 1e9));
    tv.tv_usec = static_cast<suseconds_t>((*recvTimeoutSec - whole) * 1'000'000.0);
    // A zero time-out would mean "wait for ever"; keep the smallest real wait instead.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }

  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::connectFailed, std::string("connect(): ") + std::strerror(errno));

  if (sameUserOnly) {
    auto uid = peerUid(fd);
    if (!uid || *uid != ::geteuid())
      return fail(Error::foreignPeer, std::string("connect(): ") + std::strerror(EACCES));
  }
  return stream;
}

UnixStream::UnixStream(UnixStream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

UnixStream& UnixStream::operator=(UnixStream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

UnixStream::~UnixStream() { close(); }

void UnixStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool UnixStream::writeAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), kSendFlags);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string UnixStream::readLine(std::size_t limit) {
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = ::read(fd_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
    if (nl) {
      out.append(buf, static_cast<std::size_t>(nl - buf + 1));
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace platform
