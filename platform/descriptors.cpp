/*
 * Opens pipes and sockets that close on exec and never raise SIGPIPE: Linux sets the flags within
 * the call, macOS afterwards through fcntl and setsockopt.
 */
#include "platform/descriptors.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::descriptors {

#if defined(__APPLE__)
namespace {

void closeOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

void noSigPipe(int fd) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
}

}  // namespace
#endif

bool openPipe(int fds[2]) {
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return false;
  closeOnExec(fds[0]);
  closeOnExec(fds[1]);
  return true;
#else
  return ::pipe2(fds, O_CLOEXEC) == 0;
#endif
}

int openSocket(int domain, int type, int protocol) {
#if defined(__APPLE__)
  int fd = ::socket(domain, type, protocol);
  // On failure errno stays as socket set it, since nothing else runs.
  if (fd < 0) return -1;
  closeOnExec(fd);
  noSigPipe(fd);
  return fd;
#else
  return ::socket(domain, type | SOCK_CLOEXEC, protocol);
#endif
}

bool openSocketPair(int domain, int type, int fds[2]) {
#if defined(__APPLE__)
  if (::socketpair(domain, type, 0, fds) != 0) return false;
  // Both ends get the flags, since either may be written to.
  for (int i = 0; i < 2; ++i) {
    closeOnExec(fds[i]);
    noSigPipe(fds[i]);
  }
  return true;
#else
  return ::socketpair(domain, type | SOCK_CLOEXEC, 0, fds) == 0;
#endif
}

ssize_t sendNoSignal(int fd, const void* data, std::size_t size, int flags) {
#if defined(MSG_NOSIGNAL)
  // Where MSG_NOSIGNAL is missing (macOS), the socket's SO_NOSIGPIPE set above does the same job.
  flags |= MSG_NOSIGNAL;
#endif
  return ::send(fd, data, size, flags);
}

}  // namespace platform::descriptors
