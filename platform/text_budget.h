#pragma once
// Texts built from outside values are kept within a byte budget.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// At most maxBytes bytes: a longer text keeps what fits before a final "…", never cut
// inside a UTF-8 sequence. Counts bytes only, so it costs nothing on huge outside texts.
std::string cutBytes(std::string_view s, std::size_t maxBytes);

// The budget of an id or key that a shared store keeps from an outside payload.
inline constexpr std::size_t kStoredKeyBytes = 512;
// The hexadecimal digits of the whole id's SHA-256 that end a cut key.
inline constexpr std::size_t kStoredKeyDigestDigits = 32;

// A store key for an outside id, at most maxBytes bytes. An id that fits is the key as it
// is. A longer one keeps a readable start, "…" and the first kStoredKeyDigestDigits hex
// digits of the SHA-256 of the whole id, so that ids that start alike keep apart; with a
// budget too small for that, the digest alone, cut to the budget. A key that fits is its
// own key, so budgeting twice changes nothing.
std::string storedKey(std::string_view id, std::size_t maxBytes = kStoredKeyBytes);

// The key storedKey makes, with a digest of the caller's in place of the SHA-256 digits: for
// keys that live only in one process's memory, where a hook executable must not load a hash
// library for them.
std::string keyWithDigest(std::string_view id, std::string_view digest, std::size_t maxBytes);

}  // namespace platform::text
