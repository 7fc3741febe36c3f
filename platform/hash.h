#pragma once
// Hashes used for stable keys and content ids.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace platform::hash {

// djb2 over the UTF-8 bytes: start 5381, multiply by 33, add the byte, 64-bit wrap-around.
std::uint64_t djb2(std::string_view s);
// djb2 carried on over more bytes, from the value of the bytes before them.
std::uint64_t djb2(std::string_view more, std::uint64_t before);
// djb2 as lower-case hexadecimal without leading zeros.
std::string djb2Hex(std::string_view s);
// A djb2 value written as djb2Hex writes it.
std::string djb2Hex(std::uint64_t value);

std::array<std::uint8_t, 32> sha256(std::string_view data);
// SHA-256 of the pieces one after another, never joined.
std::array<std::uint8_t, 32> sha256(std::initializer_list<std::string_view> pieces);
// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);
std::string toHex(std::string_view bytes);

}  // namespace platform::hash
