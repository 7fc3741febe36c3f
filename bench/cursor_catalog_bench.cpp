// The Cursor history source over a generated home: 2,000 agent transcripts under 300
// project folders and a "state.vscdb" with 5,000 composerData records of 20 KB (the
// aggregate query included; the agents-window titles faked), against a plain program
// that lists the same folders, reads the same tail windows and the same rows without
// interpreting them. Prints ours / plain for list(days30) and a two-word search.
#include "core/catalog/cursor_session_source.h"
#include "platform/file_stat.h"
#include "platform/files.h"
#include "platform/json_full.h"
#include "platform/sqlite.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace flarepost;
using Clock = std::chrono::steady_clock;
using Json = platform::json::Json;

// Transcript i and record i share conversationId(i), so records 0 to 1,999 match a transcript file
// and records 2,000 to 4,999 do not; transcript i lands in project folder i % 300.
constexpr int kTranscripts = 2000;
constexpr int kProjects = 300;
constexpr int kRecords = 5000;
// Seconds in a day, the unit in which the transcript mtimes, the record times and the 30-day
// cutoff are spaced.
constexpr double kDay = 86400;
// Read once at start-up; when the variable is unset each benchmark below runs 5 iterations.
const int kIterations = std::getenv("CATALOG_BENCH_ITERATIONS") ? std::atoi(std::getenv("CATALOG_BENCH_ITERATIONS")) : 5;

std::string pad(std::size_t n, char c = 'x') { return std::string(n, c); }
// Gives 64 distinct phrases that repeat every 64 indices: i = 8 takes kWords[0] and kWords[1],
// giving "refactor the parser module", a text that holds both words of the "parser refactor"
// search.
std::string words(int i) {
  static const char* kWords[] = {"refactor", "parser", "tests", "build", "cache", "deploy", "index", "render"};
  return std::string(kWords[i % 8]) + " the " + kWords[(i / 8) % 8] + " module";
}
// Zero-pads i to twelve digits after a fixed prefix, so i = 42 ends in "000000000042" and every id
// has the same length.
std::string conversationId(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "0c0ffee0-0000-4000-8000-%012d", i);
  return buf;
}

// The ofstream is a temporary, so the file is closed at the end of its statement, before utimensat
// sets both times to whole seconds; the closing flush therefore cannot overwrite the mtime the
// 30-day window depends on.
void writeFile(const fs::path& p, const std::string& content, double mtime) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  timespec t[2];
  t[0].tv_sec = t[1].tv_sec = static_cast<time_t>(mtime);
  t[0].tv_nsec = t[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, p.c_str(), t, 0);
}

// One user query in user_query tags, then 30 assistant lines each carrying a 1,500-character tool
// input, each followed by a 400-character tool result, then a closing assistant line: roughly 60
// KB, under the 262,144-byte tail window plainQuery reads.
std::string transcript(int i) {
  auto text = [](const std::string& role, const std::string& body) {
    return Json{{"role", role}, {"message", {{"content", Json::array({{{"type", "text"}, {"text", body}}})}}}}.dump() +
           "\n";
  };
  std::string s = text("user", "<user_query>\nPlease " + words(i) + "\n</user_query>");
  for (int k = 0; k < 30; ++k) {
    s += Json{{"role", "assistant"},
              {"message",
               {{"content", Json::array({{{"type", "text"}, {"text", "Step " + std::to_string(k)}},
                                         {{"type", "tool_use"}, {"name", "Read"}, {"input", {{"path", pad(1500)}}}}})}}}}
             .dump() +
         "\n";
    s += Json{{"role", "user"},
              {"message", {{"content", Json::array({{{"type", "tool_result"}, {"content", pad(400)}}})}}}}
             .dump() +
         "\n";
  }
  return s + text("assistant", "Done with " + words(i + 1));
}

// Builds the whole fake home on first use and deletes it at exit; now is taken once, in whole
// seconds, so every mtime and the 30-day cutoff measure from the same instant.
struct BenchHome {
  fs::path path = platform::files::tempDir() / ("harrow-cursor-bench-" + std::to_string(::getpid()));
  double now = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  fs::path projects() const { return path / "projects"; }
  fs::path db() const { return path / "state.vscdb"; }

  // Transcript i is 60 s plus i × 3,888 s old (90 days over 2,000 files), so the 30-day window
  // holds transcripts 0 to 666: 666 × 3,888 + 60 = 2,589,468 s fits under 2,592,000 s and 667 does
  // not.
  BenchHome() {
    for (int i = 0; i < kTranscripts; ++i) {
      const std::string id = conversationId(i);
      const std::string project = "Users-me-proj" + std::to_string(i % kProjects);
      writeFile(projects() / project / "agent-transcripts" / id / (id + ".jsonl"), transcript(i),
                now - 60 - i * (90 * kDay / kTranscripts));
    }
    sqlite3* h = nullptr;
    sqlite3_open(db().c_str(), &h);
    // Both tables replace a row on a duplicate key; the trailing BEGIN puts all 5,000 inserts into
    // one transaction that the COMMIT below ends.
    sqlite3_exec(h,
                 "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);"
                 "CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB); BEGIN;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "INSERT INTO cursorDiskKV VALUES (?1, ?2)", -1, &st, nullptr);
    Json headers = Json::array();
    Json membership = Json::object();
    for (int i = 0; i < kRecords; ++i) {
      const std::string id = conversationId(i);
      // Record times are in milliseconds, spaced 2,073.6 s apart (120 days over 5,000), so records
      // 0 to 1,249 fall inside 30 days.
      const double updated = (now - 60 - i * (120 * kDay / kRecords)) * 1000;
      const Json record{{"composerId", id}, {"name", "Please " + words(i)}, {"createdAt", updated - 5000},
                        {"lastUpdatedAt", updated}, {"conversation", pad(20000, 'c')}};
      const std::string key = "composerData:" + id, value = record.dump();
      sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, value.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_reset(st);
      headers.push_back({{"composerId", id}, {"name", "Please " + words(i)}, {"subtitle", "Edited " + words(i + 3)},
                         {"createdAt", updated - 5000}, {"lastUpdatedAt", updated}});
      // Every 25th id gets a membership; as each such i is also a multiple of 5, all 200 entries
      // name project p0.
      if (i % 25 == 0) membership[id] = "p" + std::to_string(i % 5);
    }
    sqlite3_finalize(st);
    Json projectsList = Json::array();
    for (int p = 0; p < 5; ++p)
      projectsList.push_back({{"id", "p" + std::to_string(p)}, {"workspace", {{"uri", {{"fsPath", "/Users/me/proj" + std::to_string(p)}}}}}});
    auto put = [&](const std::string& key, const std::string& value) {
      sqlite3_prepare_v2(h, "INSERT INTO ItemTable VALUES (?1, ?2)", -1, &st, nullptr);
      sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, value.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_finalize(st);
    };
    // These three ItemTable keys are the ones plainQuery and BM_SnapshotAlone read back through
    // keyQuery.
    put("composer.composerHeaders", Json{{"allComposers", headers}}.dump());
    put("glass.localAgentProjectMembership.v1", membership.dump());
    put("glass.localAgentProjects.v1", projectsList.dump());
    sqlite3_exec(h, "COMMIT;", nullptr, nullptr, nullptr);
    // The close is followed by sync, which writes dirty pages to disk so that no benchmark
    // iteration pays for that writeback.
    sqlite3_close(h);
    ::sync();
  }
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A function-local static: the first call builds the home, so compare and BM_SnapshotAlone call it
// before starting any clock.
BenchHome& home() {
  static BenchHome h;
  return h;
}

std::map<std::string, std::string> fakeTitles() {
  std::map<std::string, std::string> titles;
  // Titles for every seventh id, conversationId(0) to conversationId(693), 100 in all;
  // loadSnapshot receives the function itself.
  for (int i = 0; i < 100; ++i) titles[conversationId(i * 7)] = "Sidebar " + words(i);
  return titles;
}

// ---------------------------------------------------------------------------

std::size_t plainQuery() {
  const double cutoff = home().now - 30 * kDay;
  struct Hit {
    std::string path;
    double mtime;
  };
  std::vector<Hit> hits;
  const fs::path root = home().projects();
  // value_or turns a missing folder into an empty list, so the walk skips it rather than failing.
  for (const auto& project : platform::files::sortedNames(root).value_or(std::vector<std::string>{})) {
    const fs::path dir = root / project / "agent-transcripts";
    for (const auto& id : platform::files::sortedNames(dir).value_or(std::vector<std::string>{})) {
      if (!platform::files::statFile(dir / id)) continue;
      auto st = platform::files::statFile(dir / id / (id + ".jsonl"));
      if (st && st->modifiedSec >= cutoff) hits.push_back({(dir / id / (id + ".jsonl")).string(), st->modifiedSec});
    }
  }
  // Newest first, then capped at 500, the number also passed to CursorSessionSource below; of the
  // 667 hits, 500 remain.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.mtime > b.mtime; });
  if (hits.size() > 500) hits.resize(500);
  // The catalog reads the transcripts of the conversations whose header lacks a title or
  // a snippet: here the 1,000 of the aggregate, whose headers carry no subtitle.
  for (int i = 0; i < 1000; ++i) {
    const std::string id = conversationId(i);
    // All 1,000 of these exist because i stays below 2,000, and the first 500 are the hits kept
    // above, so those files are read twice.
    const fs::path p = root / ("Users-me-proj" + std::to_string(i % kProjects)) / "agent-transcripts" / id / (id + ".jsonl");
    if (platform::files::statFile(p)) hits.push_back({p.string(), 0});
  }
  std::size_t bytes = 0;
  for (const auto& h : hits) {
    int fd = ::open(h.path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    // Reads at most the last 262,144 bytes, at offset size minus len; for a 60 KB file that is the
    // whole file from offset 0.
    const std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(st.st_size), 262144);
    std::string buf(len, '\0');
    // std::max keeps a failed pread, which returns -1, from being added as a huge unsigned count.
    bytes += static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(fd, buf.data(), len, st.st_size - static_cast<off_t>(len))));
    ::close(fd);
  }
  auto reader = platform::sqlite::Reader::open(home().db());
  if (reader) {
    for (const char* key : {"composer.composerHeaders", "glass.localAgentProjectMembership.v1", "glass.localAgentProjects.v1"}) {
      // keyQuery is the catalog's own statement, so both sides run the same SQL for the three
      // keys.
      auto v = reader->value(CursorComposerCatalog::keyQuery, {platform::sqlite::Value(std::string(key))});
      if (v && *v) bytes += platform::sqlite::textOf(**v).value_or("").size();
    }
    (void)reader->forEach("SELECT value FROM cursorDiskKV WHERE key GLOB 'composerData:*'", {},
                          [&](const platform::sqlite::Row& row) {
                            // Only the value's length is kept; the 5,000 composerData rows are
                            // read but never parsed.
                            bytes += platform::sqlite::textOf(row[0]).value_or("").size();
                            return true;
                          });
  }
  return bytes;
}

std::size_t ourQuery(bool search) {
  // A new source is built on every call, so no timed query reuses a source made in an earlier
  // iteration.
  CursorSessionSource source(home().projects(), 500, 400, true,
                             [] { return CursorComposerCatalog::loadSnapshot(home().db(), fakeTitles); });
  return search ? source.search("parser refactor", SessionTimeWindow::days30).size()
                : source.list(SessionTimeWindow::days30).size();
}

double seconds(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void compare(benchmark::State& state, bool search) {
  // Indexed by the bool, so list and search each get one cold run, printed once per process.
  static bool coldDone[2] = {false, false};
  home();
  if (!coldDone[search]) {
    coldDone[search] = true;
    std::size_t sink = 0;
    // The plain program goes first, so that it pays for whatever the first read of the
    // files costs.
    const double plain = seconds([&] { sink += plainQuery(); });
    const double ours = seconds([&] { sink += ourQuery(search); });
    std::printf("%s cold: ours %.1f ms, plain %.1f ms, ratio %.2f (%zu)\n", search ? "search" : "list(days30)",
                ours * 1e3, plain * 1e3, ours / plain, sink);
  }
  // Inside the loop ours runs before plain each time; only ours sets the iteration time, while
  // plain is summed for the counters.
  double ours = 0, plain = 0;
  for (auto _ : state) {
    std::size_t sink = 0;
    const double o = seconds([&] { sink += ourQuery(search); });
    plain += seconds([&] { sink += plainQuery(); });
    ours += o;
    state.SetIterationTime(o);
    benchmark::DoNotOptimize(sink);
  }
  // plain_ms is the mean of the plain runs; ratio divides the two totals, which equals the ratio
  // of their means over the same iteration count.
  state.counters["plain_ms"] = plain * 1e3 / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / plain;
}

// The snapshot alone (three keys and the aggregate over 5,000 records of 20 KB) against
// reading the same keys and rows plainly: the floor the fixed aggregate query sets.
void BM_SnapshotAlone(benchmark::State& state) {
  home();
  double ours = 0, plain = 0;
  for (auto _ : state) {
    std::size_t sink = 0;
    // Only the size of headersJSON goes into the sink.
    const double o = seconds([&] { sink += CursorComposerCatalog::loadSnapshot(home().db(), fakeTitles)->headersJSON.size(); });
    plain += seconds([&] {
      // A reader is opened inside each timed plain run, so opening the database is counted on this
      // side too.
      auto reader = platform::sqlite::Reader::open(home().db());
      for (const char* key : {"composer.composerHeaders", "glass.localAgentProjectMembership.v1", "glass.localAgentProjects.v1"}) {
        auto v = reader->value(CursorComposerCatalog::keyQuery, {platform::sqlite::Value(std::string(key))});
        if (v && *v) sink += platform::sqlite::textOf(**v).value_or("").size();
      }
      (void)reader->forEach("SELECT value FROM cursorDiskKV WHERE key GLOB 'composerData:*'", {},
                            [&](const platform::sqlite::Row& row) {
                              sink += platform::sqlite::textOf(row[0]).value_or("").size();
                              return true;
                            });
    });
    ours += o;
    state.SetIterationTime(o);
    benchmark::DoNotOptimize(sink);
  }
  state.counters["plain_ms"] = plain * 1e3 / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / plain;
}
BENCHMARK(BM_SnapshotAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kIterations);

void BM_CursorListDays30(benchmark::State& state) { compare(state, false); }
void BM_CursorTwoWordSearch(benchmark::State& state) { compare(state, true); }
BENCHMARK(BM_CursorListDays30)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_CursorTwoWordSearch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kIterations);

}  // namespace
