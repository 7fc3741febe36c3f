/*
 * Keeps one login session in memory and mirrors it to a JSON file that is read only by the
 * constructor. save and clear change the cached value and bump generation_ under lock_, then call
 * writeCurrent. writeCurrent takes fileLock_, copies the newest value and generation, and writes
 * or deletes the file. Each write records the generation it wrote, so when saves race, a late call
 * finds the file already current and does nothing.
 */
#include "platform/json_full.h"
#include "core/cloud/harrow_account_store.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "core/foundation/paths.h"
#include "platform/files.h"

namespace flarepost {

HarrowAccountStore& HarrowAccountStore::shared() {
  static HarrowAccountStore store(Paths::root() / "account.json");
  return store;
}

HarrowAccountStore::HarrowAccountStore(std::filesystem::path url) : url_(std::move(url)) {
  auto bytes = platform::files::read(url_);
  // A missing or unreadable file leaves cached_ empty, which means signed out.
  if (!bytes) return;
  // A damaged file is left as it is; the store starts signed out.
  if (auto decoded = platform::json::decode<HarrowAccountSession>(*bytes)) cached_ = std::move(*decoded);
}

std::optional<HarrowAccountSession> HarrowAccountStore::session() const {
  std::lock_guard guard(lock_);
  return cached_;
}

std::expected<void, std::string> HarrowAccountStore::save(const HarrowAccountSession& session) {
  {
    std::lock_guard guard(lock_);
    cached_ = session;
    ++generation_;
  }
  return writeCurrent();
}

void HarrowAccountStore::clear() {
  {
    std::lock_guard guard(lock_);
    cached_.reset();
    ++generation_;
  }
  (void)writeCurrent();
}

std::expected<void, std::string> HarrowAccountStore::writeCurrent() {
  // fileLock_ is taken first, and lock_ only briefly inside it, so session() never waits on disk
  // work.
  std::lock_guard file(fileLock_);
  std::optional<HarrowAccountSession> current;
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(lock_);
    current = cached_;
    generation = generation_;
  }
  // A later save already wrote this value (or a newer one) while this call waited.
  if (generation == written_) return {};
  // An empty cache means signed out: the file is removed and that generation counts as written.
  if (!current) {
    ::unlink(url_.c_str());
    written_ = generation;
    return {};
  }
  std::string bytes;
  try {
    bytes = platform::json::encode(*current);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("encode: ") + e.what());
  }
  const auto folder = url_.parent_path();
  if (!folder.empty() && !platform::files::isDirectory(folder) && !platform::files::createDirectories(folder, 0700)) {
    return std::unexpected("create folder: " + std::string(std::strerror(errno)));
  }
  // On failure written_ keeps its old value, so the next save or clear tries the write again.
  if (auto written = platform::files::writeAtomic(url_, bytes, 0600); !written) return written;
  written_ = generation;
  return {};
}

}  // namespace flarepost
