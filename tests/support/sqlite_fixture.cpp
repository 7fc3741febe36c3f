/*
 * Each helper opens its own read-write connection, creating the file when missing, and closes it
 * before returning; check() closes the handle before throwing, so a failure does not leave it
 * open. SqliteLock instead keeps its connection inside an exclusive transaction until release()
 * rolls it back.
 */
#include "tests/support/sqlite_fixture.h"

#include <sqlite3.h>
#include <stdexcept>

namespace testsupport {

namespace {

sqlite3* openRw(const std::filesystem::path& db) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    std::string msg = h ? sqlite3_errmsg(h) : "open failed";
    sqlite3_close(h);
    throw std::runtime_error(msg);
  }
  return h;
}

void check(sqlite3* h, int rc) {
  // SQLITE_DONE is accepted too, because that is what a successful sqlite3_step returns.
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    std::string msg = sqlite3_errmsg(h);
    sqlite3_close(h);
    throw std::runtime_error(msg);
  }
}

}  // namespace

void sqliteExec(const std::filesystem::path& db, std::string_view script) {
  sqlite3* h = openRw(db);
  check(h, sqlite3_exec(h, std::string(script).c_str(), nullptr, nullptr, nullptr));
  sqlite3_close(h);
}

void makeItemTable(const std::filesystem::path& db) {
  std::filesystem::create_directories(db.parent_path());
  // Because of UNIQUE ON CONFLICT REPLACE, putting a key that already exists replaces its row
  // instead of failing.
  sqliteExec(db, "CREATE TABLE IF NOT EXISTS ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);");
}

void putItem(const std::filesystem::path& db, std::string_view key, std::string_view value, bool asBlob) {
  makeItemTable(db);
  sqlite3* h = openRw(db);
  sqlite3_stmt* s = nullptr;
  check(h, sqlite3_prepare_v2(h, "INSERT INTO ItemTable(key, value) VALUES(?1, ?2)", -1, &s, nullptr));
  // SQLITE_TRANSIENT makes SQLite copy the bytes, and explicit lengths are passed because a
  // string_view need not end in a null.
  sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  if (asBlob) sqlite3_bind_blob(s, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  else sqlite3_bind_text(s, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(s);
  sqlite3_finalize(s);
  check(h, rc);
  sqlite3_close(h);
}

SqliteLock::SqliteLock(const std::filesystem::path& db) {
  sqlite3* h = openRw(db);
  check(h, sqlite3_exec(h, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
  db_ = h;
}

SqliteLock::~SqliteLock() { release(); }

void SqliteLock::release() {
  // The null check makes a second release(), or the destructor after release(), do nothing.
  if (!db_) return;
  auto* h = static_cast<sqlite3*>(db_);
  sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(h);
  db_ = nullptr;
}

}  // namespace testsupport
