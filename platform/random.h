#pragma once
// Secure random values from the operating system's generator.
#include <cstddef>
#include <string>

namespace platform::random {

// n bytes from the OS's cryptographically secure generator (getrandom on Linux,
// arc4random_buf on macOS). Aborts only when the OS cannot deliver at all.
std::string bytes(std::size_t n);

// A new random (version 4) UUID in the upper-case 8-4-4-4-12 text form.
std::string uuid();

}  // namespace platform::random
