#pragma once
// Real SQLite files for tests: create them, fill them, and hold a lock on them
// from a second connection the way a running tool would.
#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

// Runs a fixed script on the file, creating it when missing. Throws on failure.
void sqliteExec(const std::filesystem::path& db, std::string_view script);
// A database in Cursor's key/value shape: ItemTable(key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB).
void makeItemTable(const std::filesystem::path& db);
// Stores one row of ItemTable (value as TEXT, or as BLOB when asBlob).
void putItem(const std::filesystem::path& db, std::string_view key, std::string_view value, bool asBlob = false);

// Holds an exclusive lock on the database until destroyed (or release()).
class SqliteLock {
 public:
  explicit SqliteLock(const std::filesystem::path& db);
  ~SqliteLock();
  SqliteLock(const SqliteLock&) = delete;
  SqliteLock& operator=(const SqliteLock&) = delete;
  void release();

 private:
  void* db_ = nullptr;
};

}  // namespace testsupport
