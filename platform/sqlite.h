#pragma once
// Other tools' SQLite databases through the SQLite library. Reads open the file
// read-only (never creating it) with a busy time-out and an optional deadline;
// the one write form runs its statements in an immediate transaction with a
// busy time-out of 5000 ms. Every value reaches SQL as a bound parameter.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::sqlite {

// Bytes stored as a BLOB (as opposed to TEXT).
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// One column value of a row, or one bound parameter.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;
using Row = std::vector<Value>;

// The text of a TEXT or BLOB value (tools store JSON in either); nullopt for NULL and numbers.
std::optional<std::string> textOf(const Value& v);

struct Error {
  enum class Kind {
    noFile,    // no file at the path; nothing was opened or created
    open,      // the file could not be opened as a database
    busy,      // still locked by another connection when the busy time-out ran out
    deadline,  // the caller's deadline passed
    sql,       // any other failure of a statement
  };
  Kind kind = Kind::sql;
  std::string message;
};

struct ReadOptions {
  std::chrono::milliseconds busyTimeout{5000};
  // Work past this point is interrupted and reported as Kind::deadline.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// A read-only connection.
class Reader {
 public:
  // Opens an existing file read-only; a missing file gives Kind::noFile.
  static std::expected<Reader, Error> open(const std::filesystem::path& path, ReadOptions options = {});
  // Opens a "file:" URI read-only (its own query may add "mode=ro", "nolock=1" ...).
  // The caller percent-encodes the path; nothing is created.
  static std::expected<Reader, Error> openUri(const std::string& uri, ReadOptions options = {});

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // Runs one statement with `params` bound to ?1, ?2, ...; calls `row` for each
  // result row until it returns false.
  std::expected<void, Error> forEach(std::string_view sql, const std::vector<Value>& params,
                                     const std::function<bool(const Row&)>& row);
  // Every result row.
  std::expected<std::vector<Row>, Error> query(std::string_view sql, const std::vector<Value>& params = {});
  // The first column of the first row; nullopt when there is no row.
  std::expected<std::optional<Value>, Error> value(std::string_view sql, const std::vector<Value>& params = {});

 private:
  struct Impl;
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct Statement {
  std::string sql;
  std::vector<Value> params;
};

// The one write form: opens the existing file read-write (never creating it),
// waits up to 5000 ms for other writers, runs `statements` inside BEGIN
// IMMEDIATE ... COMMIT and rolls back at the first failure.
std::expected<void, Error> writeImmediate(const std::filesystem::path& path, const std::vector<Statement>& statements);

}  // namespace platform::sqlite
