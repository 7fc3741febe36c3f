#pragma once
// Pipes and sockets made alike on Linux and macOS: every descriptor closes on exec (so a
// child spawned by another thread never inherits it), and no write to a socket whose peer
// has gone raises SIGPIPE. macOS lacks pipe2, SOCK_CLOEXEC and MSG_NOSIGNAL, so there the
// flags are set after the call and sockets carry SO_NOSIGPIPE.

#include <cstddef>
#include <sys/types.h>

namespace platform::descriptors {

// A pipe; false (errno set) on failure.
bool openPipe(int fds[2]);

// A socket, or -1 (errno set).
int openSocket(int domain, int type, int protocol = 0);

// A connected pair of sockets; false (errno set) on failure.
bool openSocketPair(int domain, int type, int fds[2]);

// send() on a socket made above: a gone peer gives -1 with EPIPE, never a signal.
ssize_t sendNoSignal(int fd, const void* data, std::size_t size, int flags = 0);

}  // namespace platform::descriptors
