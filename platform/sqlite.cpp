/*
 * Wraps the SQLite C library for other tools' database files. Reader::open and writeImmediate
 * first check that a regular file exists, then openName opens it without creating it. run
 * prepares, binds and steps one statement, turning each column into a Value. A Reader keeps its
 * connection and options in a heap Impl, caps each statement's busy wait at the time left before
 * its deadline, and interrupts running work through a progress handler.
 */
#include "platform/sqlite.h"

#include <algorithm>
#include <sqlite3.h>
#include <sys/stat.h>

namespace platform::sqlite {

namespace {

using SteadyClock = std::chrono::steady_clock;

bool isRegularFile(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Extended result codes are on (see openName), so the low byte recovers the primary code:
// SQLITE_BUSY_SNAPSHOT still counts as busy.
Error::Kind kindOf(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Error::Kind::busy;
    case SQLITE_INTERRUPT:
      return Error::Kind::deadline;
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
      return Error::Kind::open;
    default:
      return Error::Kind::sql;
  }
}

Error errorOf(sqlite3* db, int code) {
  // Without a connection, only the code's generic text is available.
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return Error{kindOf(code), std::move(message)};
}

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

std::expected<DbHandle, Error> openName(const char* name, int flags) {
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE a vanished file fails instead of appearing empty.
  int rc = sqlite3_open_v2(name, &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owning the handle before checking rc closes any connection SQLite left behind on a failed
  // open.
  DbHandle db(raw);
  if (rc != SQLITE_OK) {
    Error e = errorOf(raw, rc);
    // Every open failure is reported as Kind::open, even one whose code would map to busy or sql.
    e.kind = Error::Kind::open;
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

std::expected<DbHandle, Error> openHandle(const std::filesystem::path& path, int flags) {
  // The stat check comes first, so a missing path or a folder gives noFile rather than an open
  // error.
  if (!isRegularFile(path)) return std::unexpected(Error{Error::Kind::noFile, "no database at " + path.string()});
  return openName(path.c_str(), flags);
}

std::expected<void, Error> bindAll(sqlite3* db, sqlite3_stmt* stmt, const std::vector<Value>& params) {
  // SQLite numbers parameters from 1, so the index is raised before binding: the first Value binds
  // to ?1.
  int index = 0;
  for (const Value& v : params) {
    ++index;
    int rc = std::visit(
        [&](const auto& x) -> int {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            return sqlite3_bind_null(stmt, index);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(stmt, index, x);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(stmt, index, x);
          } else if constexpr (std::is_same_v<T, std::string>) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the bound Value need not outlive
            // the statement.
            return sqlite3_bind_text64(stmt, index, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          } else {
            return sqlite3_bind_blob64(stmt, index, x.bytes.data(), x.bytes.size(), SQLITE_TRANSIENT);
          }
        },
        v);
    if (rc != SQLITE_OK) return std::unexpected(errorOf(db, rc));
  }
  return {};
}

Value columnValue(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, col));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, col);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      int n = sqlite3_column_bytes(stmt, col);
      // A null pointer yields an empty string instead of being read.
      return std::string(p ? p : "", p ? static_cast<std::size_t>(n) : 0);
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, col));
      int n = sqlite3_column_bytes(stmt, col);
      return Blob{std::string(p ? p : "", p ? static_cast<std::size_t>(n) : 0)};
    }
    default:
      return nullptr;
  }
}

// Prepares, binds and steps one statement; `row` (may be empty) sees each result row.
std::expected<void, Error> run(sqlite3* db, std::string_view sql, const std::vector<Value>& params,
                               const std::function<bool(const Row&)>& row) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  // Passing the length lets the view lack a terminating NUL; any text after the first statement
  // (tail) is ignored.
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  StmtHandle stmt(raw);
  if (rc != SQLITE_OK) return std::unexpected(errorOf(db, rc));
  if (!stmt) return {};  // only white space or comments
  if (auto bound = bindAll(db, raw, params); !bound) return bound;
  const int columns = sqlite3_column_count(raw);
  Row values;
  for (;;) {
    rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(errorOf(db, rc));
    // Without a callback the statement is still stepped to completion, which statements run only
    // for their effect need.
    if (!row) continue;
    values.clear();
    values.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) values.push_back(columnValue(raw, c));
    // A false return stops early; the statement is finalized when stmt leaves scope.
    if (!row(values)) return {};
  }
}

}  // namespace

std::optional<std::string> textOf(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<Blob>(&v)) return b->bytes;
  return std::nullopt;
}

struct Reader::Impl {
  DbHandle db;
  ReadOptions options;

  bool pastDeadline() const { return options.deadline && SteadyClock::now() >= *options.deadline; }

  // Returning 1 makes SQLite interrupt the statement with SQLITE_INTERRUPT, which kindOf maps to
  // deadline.
  static int progress(void* self) { return static_cast<Impl*>(self)->pastDeadline() ? 1 : 0; }

  // The busy wait never outlasts the deadline.
  std::expected<void, Error> prepareForStatement() {
    auto wait = options.busyTimeout;
    if (options.deadline) {
      // The time left is cut to whole milliseconds; zero or less means the deadline has passed and
      // no statement starts.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*options.deadline - SteadyClock::now());
      if (left <= std::chrono::milliseconds::zero()) return std::unexpected(Error{Error::Kind::deadline, "deadline passed"});
      wait = std::min(wait, left);
    }
    // The clamp keeps the count inside int: a deadline 2 s away with the default 5000 ms gives a
    // 2000 ms busy wait.
    sqlite3_busy_timeout(db.get(), static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, 1 << 30)));
    return {};
  }
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

std::expected<Reader, Error> Reader::openUri(const std::string& uri, ReadOptions options) {
  auto db = openName(uri.c_str(), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  if (!db) return std::unexpected(db.error());
  auto impl = std::make_unique<Impl>();
  impl->db = std::move(*db);
  impl->options = options;
  // The check runs about every 1000 virtual machine instructions; the Impl lives on the heap, so
  // the pointer given here stays valid when the Reader is moved.
  if (options.deadline) sqlite3_progress_handler(impl->db.get(), 1000, &Impl::progress, impl.get());
  return Reader(std::move(impl));
}

std::expected<Reader, Error> Reader::open(const std::filesystem::path& path, ReadOptions options) {
  auto db = openHandle(path, SQLITE_OPEN_READONLY);
  if (!db) return std::unexpected(db.error());
  auto impl = std::make_unique<Impl>();
  impl->db = std::move(*db);
  impl->options = options;
  if (options.deadline) sqlite3_progress_handler(impl->db.get(), 1000, &Impl::progress, impl.get());
  return Reader(std::move(impl));
}

std::expected<void, Error> Reader::forEach(std::string_view sql, const std::vector<Value>& params,
                                           const std::function<bool(const Row&)>& row) {
  if (auto ready = impl_->prepareForStatement(); !ready) return ready;
  auto result = run(impl_->db.get(), sql, params, row);
  // Any failure once the deadline has passed, such as a busy wait cut short, is reported as
  // deadline.
  if (!result && impl_->pastDeadline()) return std::unexpected(Error{Error::Kind::deadline, "deadline passed"});
  return result;
}

std::expected<std::vector<Row>, Error> Reader::query(std::string_view sql, const std::vector<Value>& params) {
  std::vector<Row> rows;
  auto result = forEach(sql, params, [&](const Row& r) {
    rows.push_back(r);
    return true;
  });
  if (!result) return std::unexpected(result.error());
  return rows;
}

std::expected<std::optional<Value>, Error> Reader::value(std::string_view sql, const std::vector<Value>& params) {
  std::optional<Value> first;
  auto result = forEach(sql, params, [&](const Row& r) {
    // Returning false after the first row stops the step loop; a row with no columns leaves first
    // empty.
    if (!r.empty()) first = r.front();
    return false;
  });
  if (!result) return std::unexpected(result.error());
  return first;
}

std::expected<void, Error> writeImmediate(const std::filesystem::path& path, const std::vector<Statement>& statements) {
  auto db = openHandle(path, SQLITE_OPEN_READWRITE);
  if (!db) return std::unexpected(db.error());
  sqlite3* h = db->get();
  sqlite3_busy_timeout(h, 5000);
  // IMMEDIATE takes the write lock at the start, so waiting for other writers happens here, under
  // the 5000 ms time-out, not partway through.
  if (auto begun = run(h, "BEGIN IMMEDIATE", {}, {}); !begun) return begun;
  for (const Statement& s : statements) {
    if (auto done = run(h, s.sql, s.params, {}); !done) {
      // The rollback's own result is ignored; the caller sees the statement's failure.
      run(h, "ROLLBACK", {}, {});
      return done;
    }
  }
  if (auto committed = run(h, "COMMIT", {}, {}); !committed) {
    // A failed COMMIT, for instance one still busy, may leave the transaction open, so it is
    // rolled back before returning.
    run(h, "ROLLBACK", {}, {});
    return committed;
  }
  return {};
}

}  // namespace platform::sqlite
