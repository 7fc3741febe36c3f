#pragma once
// Random identifiers from the secure random source (platform/crypto.h).
#include <expected>
#include <string>

namespace platform::random {

// A new random (version 4) UUID in the upper-case 8-4-4-4-12 text form, or the
// failure of the secure random source (an identifier must never be guessable or
// collide, so there is no weaker fallback).
std::expected<std::string, std::string> uuid();

}  // namespace platform::random
