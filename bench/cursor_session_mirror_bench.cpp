// Cursor conversations from the state database: loadRich of the last 400 of 2,000
// bubbles of 20 KB against a bare prepared statement reading the same rows, and a
// mirror refresh whose inputs did not change (three stat calls, no database access).
#include "core/history/cursor_session_mirror.h"
#include "core/history/cursor_session_mirror_source.h"
#include "platform/files.h"
#include "platform/json_full.h"
#include "platform/sqlite.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using flarepost::CursorSessionMirror;
using flarepost::CursorSessionMirrorSource;
using Json = platform::json::Json;

// Every bubble key is built from this one conversation id, and loadRich and the bare statement
// both ask for the last kLimit of the kBubbles.
const std::string kConv = "bench-conversation-0001";
constexpr int kBubbles = 2000;
constexpr int kLimit = 400;

struct BenchDb {
  fs::path dir = platform::files::tempDir() / ("harrow-bench-cursor-" + std::to_string(::getpid()));
  fs::path db = dir / "User" / "globalStorage" / "state.vscdb";
  // Writes the database in one writeImmediate batch and points the Cursor user-data variable at
  // dir, so code that reads that variable finds this file.
  BenchDb() {
    fs::create_directories(db.parent_path());
    { std::ofstream(db, std::ios::binary); }  // an empty file is an empty database
    ::setenv("SABLE_CURSOR_USER_DATA_DIR", dir.c_str(), 1);
    std::vector<platform::sqlite::Statement> statements;
    statements.push_back({"CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)", {}});
    Json headers = Json::array();
    const std::string filler(20000, 'x');
    for (int i = 0; i < kBubbles; ++i) {
      const std::string id = "bubble-" + std::to_string(i);
      // Even indices get type 1 and odd ones type 2, so the bubbles alternate; createdAt rises 1
      // ms per bubble.
      headers.push_back({{"bubbleId", id}, {"type", i % 2 ? 2 : 1}});
      Json bubble = {{"bubbleId", id},
                     {"type", i % 2 ? 2 : 1},
                     {"createdAt", 1700000000000LL + i},
                     {"text", "message " + std::to_string(i) + " " + filler}};
      // Each value is about 20 KB from the filler, so the 2,000 rows hold roughly 40 MB.
      statements.push_back({"INSERT INTO cursorDiskKV(key, value) VALUES(?1, ?2)",
                            {"bubbleId:" + kConv + ":" + id, bubble.dump()}});
    }
    // The composer record lists all 2,000 headers in bubble order.
    statements.push_back({"INSERT INTO cursorDiskKV(key, value) VALUES(?1, ?2)",
                          {"composerData:" + kConv, Json{{"fullConversationHeadersOnly", headers}}.dump()}});
    auto done = platform::sqlite::writeImmediate(db, statements);
    // Aborting keeps any benchmark from timing an empty database.
    if (!done) std::abort();
  }
  ~BenchDb() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built once on first call; each benchmark calls it before timing, so setup and setenv happen
// outside the loop.
const BenchDb& benchDb() {
  static const BenchDb db;
  return db;
}

void BM_LoadRich400Of2000(benchmark::State& state) {
  benchDb();
  std::size_t events = 0;
  for (auto _ : state) {
    auto got = CursorSessionMirrorSource::loadRich(kConv, kLimit);
    // A failed load counts as 0 events; the counter keeps the last iteration's count.
    events = got ? got->size() : 0;
    benchmark::DoNotOptimize(got);
  }
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_LoadRich400Of2000)->Unit(benchmark::kMillisecond);

// The same 400 rows through one prepared statement, values copied out.
void BM_BarePreparedStatement400(benchmark::State& state) {
  const auto& bench = benchDb();
  Json keys = Json::array();
  // Keys of bubbles 1,600 to 1,999, the last 400, passed as one JSON array that json_each expands
  // inside the query.
  for (int i = kBubbles - kLimit; i < kBubbles; ++i) keys.push_back("bubbleId:" + kConv + ":bubble-" + std::to_string(i));
  const std::string param = keys.dump();
  std::size_t rows = 0;
  for (auto _ : state) {
    sqlite3* db = nullptr;
    // Opening and closing the connection sit inside the loop, so that cost is timed here too.
    sqlite3_open_v2(bench.db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT key, value FROM cursorDiskKV WHERE key IN (SELECT value FROM json_each(?1))", -1,
                       &stmt, nullptr);
    // SQLITE_STATIC is usable because param outlives every statement.
    sqlite3_bind_text(stmt, 1, param.data(), static_cast<int>(param.size()), SQLITE_STATIC);
    std::vector<std::pair<std::string, std::string>> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // The value is read as a blob with its byte count rather than as NUL-terminated text.
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                       std::string(static_cast<const char*>(sqlite3_column_blob(stmt, 1)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1))));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    rows = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_BarePreparedStatement400)->Unit(benchmark::kMillisecond);

// Every call passes the throttle (the clock moves 2 s) and finds the same fingerprint.
void BM_RefreshUnchangedFingerprint(benchmark::State& state) {
  benchDb();
  // now is captured by reference, so the clock lambda returns whatever the loop last set.
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  int loads = 0;
  CursorSessionMirror mirror(
      1.0,
      [&](const std::string& id, const std::optional<std::string>& path) {
        // Counts every load the mirror makes, the priming refresh's included, and is reported as
        // the loads counter.
        ++loads;
        return CursorSessionMirrorSource::load(id, path, kLimit);
      },
      [&] { return now; },
      [](const std::optional<std::string>& path) { return CursorSessionMirrorSource::inputFingerprint(path); });
  // The priming refresh runs before the loop so that the iterations measure only the unchanged
  // case.
  mirror.refresh(kConv, std::nullopt);
  for (auto _ : state) {
    now += std::chrono::seconds(2);
    benchmark::DoNotOptimize(mirror.refresh(kConv, std::nullopt));
  }
  state.counters["loads"] = static_cast<double>(loads);
}
BENCHMARK(BM_RefreshUnchangedFingerprint)->Unit(benchmark::kMicrosecond);

}  // namespace
