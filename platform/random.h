#pragma once
// Random identifiers from the secure random source (platform/crypto.h).
#include <string>

namespace platform::random {

// A new random (version 4) UUID in the upper-case 8-4-4-4-12 text form.
std::string uuid();

}  // namespace platform::random
