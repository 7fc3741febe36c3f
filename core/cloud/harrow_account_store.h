#pragma once
// The current login in memory and in "account.json" (mode 0600), so the
// application stays signed in across restarts. The file is read once, at
// construction; saves are serialised so the file ends with the newest session.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/cloud/harrow_account_session.h"

namespace flarepost {

class HarrowAccountStore {
 public:
  // The process-wide store over "account.json" in the data root, made on first use.
  static HarrowAccountStore& shared();

  explicit HarrowAccountStore(std::filesystem::path url);
  HarrowAccountStore(const HarrowAccountStore&) = delete;
  HarrowAccountStore& operator=(const HarrowAccountStore&) = delete;

  const std::filesystem::path& url() const { return url_; }
  // The stored login whatever its expiry; nullopt when signed out.
  std::optional<HarrowAccountSession> session() const;
  // Makes the session current at once, then writes the file; the error names the failed step.
  std::expected<void, std::string> save(const HarrowAccountSession& session);
  // Forgets the session and deletes the file; never fails.
  void clear();

 private:
  // Brings the file in line with the newest cached value.
  std::expected<void, std::string> writeCurrent();

  const std::filesystem::path url_;
  mutable std::mutex lock_;  // guards cached_ and generation_
  std::optional<HarrowAccountSession> cached_;
  std::uint64_t generation_ = 0;
  std::mutex fileLock_;  // serialises file work; never held with lock_ waiting
  std::uint64_t written_ = 0;  // generation the file holds (under fileLock_)
};

}  // namespace flarepost
