/*
 * Builds store keys: an id that fits the budget is returned as it is, and a longer one goes to
 * keyWithDigest with a shortened SHA-256 hex digest.
 */
#include "platform/text_budget.h"

#include "platform/hash.h"
#include "platform/text.h"

namespace platform::text {

std::string storedKey(std::string_view id, std::size_t maxBytes) {
  if (id.size() <= maxBytes) return std::string(id);
  const auto sum = hash::sha256(id);
  std::string digest = hash::toHex(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
  // Only the first kStoredKeyDigestDigits hex digits are kept.
  digest.resize(kStoredKeyDigestDigits);
  return keyWithDigest(id, digest, maxBytes);
}

}  // namespace platform::text
