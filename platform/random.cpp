#include "platform/random.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <stdlib.h>
#else
#include <sys/random.h>
#endif

namespace platform::random {

namespace {

#if !defined(__APPLE__)
bool fromUrandom(char* p, std::size_t n) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ::close(fd);
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  ::close(fd);
  return true;
}
#endif

void fill(char* p, std::size_t n) {
#if defined(__APPLE__)
  arc4random_buf(p, n);
#else
  while (n > 0) {
    ssize_t r = ::getrandom(p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Keys made from anything weaker would be worse than stopping.
      if (!fromUrandom(p, n)) std::abort();
      return;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
#endif
}

}  // namespace

std::string bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0) fill(out.data(), n);
  return out;
}

std::string uuid() {
  std::string b = bytes(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    auto c = static_cast<unsigned char>(b[i]);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

}  // namespace platform::random
