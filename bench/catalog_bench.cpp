// The Claude Code and Codex history sources over a generated home with 4,000 Claude
// Code transcripts and 4,000 Codex rollouts (with thread rows), against a plain
// program that lists the same folders, reads the same byte windows and the same rows
// without interpreting them. Prints ours / plain for list(days30) and a two-word search,
// cold (first query of the process) and warm. A second part shows what a scan does to
// the tails that other readers keep in the shared tail cache.
#include "core/catalog/claude_session_source.h"
#include "core/catalog/codex_session_source.h"
#include "core/foundation/transcript_inspector.h"
#include "platform/file_stat.h"
#include "platform/files.h"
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

// Each source gets this many files, spaced evenly over 120 days (see the mtime formula below), so
// about the newest 1000 of them fall inside a 30-day window.
constexpr int kFiles = 4000;
// Index 0..599 are the newest 600, all inside the 30-day window and more than the 400 that the
// sources are built with.
constexpr int kRich = 600;  // the newest files carry full-size content; older ones are only listed
constexpr double kDay = 86400;
// Read once during static initialisation; when the variable is unset every benchmark below runs 5
// iterations.
const int kIterations = std::getenv("CATALOG_BENCH_ITERATIONS") ? std::atoi(std::getenv("CATALOG_BENCH_ITERATIONS")) : 5;

// The generated home: a temp folder named with the process id so two runs never share files, plus
// one fixed "now" that both the written mtimes and every query cutoff are measured from.
struct BenchHome {
  fs::path path = platform::files::tempDir() / ("harrow-catalog-bench-" + std::to_string(::getpid()));
  double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
  BenchHome();
  // The error_code overload keeps a failed removal from throwing while the static instance is
  // destroyed at exit.
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path claude() const { return path / ".claude/projects"; }
  fs::path codex() const { return path / ".codex"; }
};

std::string pad(std::size_t n, char c = 'x') { return std::string(n, c); }

// Builds a phrase from two of eight words: i=8 gives kWords[0] and kWords[1], "refactor the parser
// module". There are 64 distinct phrases, so each repeats every 64 files and the two-word search
// matches a fixed share of them.
std::string words(int i) {
  static const char* kWords[] = {"refactor", "parser", "tests", "build", "cache", "deploy", "index", "render"};
  return std::string(kWords[i % 8]) + " the " + kWords[(i / 8) % 8] + " module";
}

// Creates parent folders, writes the bytes, then sets both access and modification time to the
// given whole second, because every window and cutoff in this file selects files by modification
// time.
void writeFile(const fs::path& p, const std::string& content, double mtime) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  timespec t[2];
  t[0].tv_sec = t[1].tv_sec = static_cast<time_t>(mtime);
  t[0].tv_nsec = t[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, p.c_str(), t, 0);
}

// Claude Code 2.x rows: small bookkeeping, a prompt, attachments of 1-13 KB, a request
// shape of ~78 KB and attachments of ~30 and ~110 KB, replies and tool results.
std::string claudeTranscript(int i, const std::string& cwd) {
  // Every row carries the same cwd and a per-file sessionId; the body must begin with a JSON
  // member, since the row supplies the comma before it and the closing brace after it.
  auto row = [&](const std::string& type, const std::string& body) {
    return R"({"type":")" + type + R"(","cwd":")" + cwd + R"(","sessionId":"s)" + std::to_string(i) + R"(",)" + body +
           "}\n";
  };
  std::string s;
  s += R"({"type":"last-prompt","leafUuid":"u","sessionId":"s"})" "\n";
  s += R"({"type":"permission-mode","permissionMode":"default","sessionId":"s"})" "\n";
  s += row("user", R"("message":{"role":"user","content":"Please )" + words(i) + R"( and report back."})");
  // k=0..5 gives attachments of 1000, 3000, ... 11000 bytes, 36 KB in all.
  for (int k = 0; k < 6; ++k) s += row("attachment", R"("attachment":{"content":")" + pad(1000 + 2000 * k) + R"("})");
  // Three turns of 78 KB plus 30, 110 and 30 KB make a rich transcript about 440 KB long, larger
  // than the 64 KB head plus 256 KB tail the plain program reads, so those two windows never
  // overlap.
  for (int turn = 0; turn < 3; ++turn) {
    s += row("api-request-shape", R"("shape":")" + pad(78000) + R"(")");
    s += row("attachment", R"("attachment":{"content":")" + pad(turn == 1 ? 110000 : 30000) + R"("})");
    s += row("assistant", R"("message":{"role":"assistant","content":[{"type":"text","text":"Working on )" +
                              words(i + turn) + R"( now."}]})");
    s += row("user", R"("message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":")" +
                         pad(600) + R"("}]})");
  }
  // The last reply repeats the prompt phrase, so the words also appear inside the tail window.
  s += row("assistant", R"("message":{"role":"assistant","content":[{"type":"text","text":"Done with )" + words(i) +
                            R"(."}]})");
  return s;
}

// A Codex rollout: a 21 KB session header, context messages, a prompt, tool calls, replies.
std::string codexRollout(int i, const std::string& cwd) {
  // A rich rollout is about 58 KB (21000 + 8000 + 3400 + 20 × 1300 bytes of padding), so each 256
  // KB window of the plain program reads the whole file.
  std::string s;
  s += R"({"type":"session_meta","payload":{"id":"x","cwd":")" + cwd + R"(","instructions":")" + pad(21000) +
       R"("}})" "\n";
  s += R"({"type":"response_item","payload":{"type":"message","role":"developer","content":[{"type":"input_text","text":")" +
       pad(8000) + R"("}]}})" "\n";
  s += R"({"type":"turn_context","payload":{"cwd":")" + cwd + R"(","x":")" + pad(3400) + R"("}})" "\n";
  s += R"({"type":"event_msg","payload":{"type":"user_message","message":"Please )" + words(i) + R"("}})" "\n";
  for (int k = 0; k < 20; ++k) {
    s += R"({"type":"response_item","payload":{"type":"function_call","arguments":")" + pad(600) + R"("}})" "\n";
    s += R"({"type":"event_msg","payload":{"type":"token_count","info":")" + pad(700) + R"("}})" "\n";
  }
  s += R"({"type":"event_msg","payload":{"type":"agent_message","message":"Finished )" + words(i + 1) + R"("}})" "\n";
  return s;
}

BenchHome::BenchHome() {
  for (int i = 0; i < kFiles; ++i) {
    // The step is 120 × 86400 / 4000 = 2592 s: i=999 sits 2,589,468 s back, inside 30 days
    // (2,592,000 s), and i=1000 sits 2,592,060 s back, just outside.
    const double mtime = now - 60 - i * (120 * kDay / kFiles);  // spread over 120 days, newest first
    // 200 projects; the folder name is the cwd with each '/' turned into '-'.
    const std::string cwd = "/Users/me/proj" + std::to_string(i % 200);
    const std::string folder = "-Users-me-proj" + std::to_string(i % 200);
    // The same id names the Claude transcript, the Codex rollout and the thread row for index i.
    const std::string id = "c0ffee00-0000-4000-8000-" + std::to_string(100000000000 + i);
    // Files from index 600 on are one-row stubs, so they cost a listing and an attribute read but
    // little content.
    writeFile(claude() / folder / (id + ".jsonl"),
              i < kRich ? claudeTranscript(i, cwd)
                        : R"({"type":"user","cwd":")" + cwd + R"(","message":{"role":"user","content":"old"}})" "\n",
              mtime);
    // Days 1..28 spread the rollouts over 28 leaf folders, which the plain walk has to recurse
    // into.
    const std::string day = std::to_string(1 + i % 28);
    writeFile(codex() / "sessions/2026/11" / day / ("rollout-2026-11-" + day + "T10-00-00-" + id + ".jsonl"),
              i < kRich ? codexRollout(i, cwd) : R"({"type":"session_meta","payload":{"cwd":"/o"}})" "\n", mtime);
  }
  // One row per index, all inserted inside a single BEGIN/COMMIT so the 4000 inserts are committed
  // once.
  sqlite3* db = nullptr;
  sqlite3_open((codex() / "state_5.sqlite").c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE threads (id TEXT PRIMARY KEY, name TEXT, title TEXT, first_user_message TEXT, preview "
               "TEXT, cwd TEXT, source TEXT, agent_role TEXT, agent_nickname TEXT, rollout_path TEXT, tokens INTEGER);"
               "BEGIN;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  // ?2 fills both title and first_user_message; name, agent_role and agent_nickname stay NULL.
  sqlite3_prepare_v2(db, "INSERT INTO threads VALUES (?1, NULL, ?2, ?2, ?3, ?4, 'cli', NULL, NULL, ?5, 1000)", -1, &st,
                     nullptr);
  for (int i = 0; i < kFiles; ++i) {
    const std::string id = "c0ffee00-0000-4000-8000-" + std::to_string(100000000000 + i);
    const std::string title = "Please " + words(i), preview = "Please " + words(i) + " and more",
                      cwd = "/Users/me/proj" + std::to_string(i % 200), rollout = pad(120, 'r');
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, preview.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, cwd.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, rollout.c_str(), -1, SQLITE_TRANSIENT);
    // Reset lets the one prepared statement run again; all five parameters are bound afresh on
    // every pass.
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  // Write-back of the generated files must not fall into the first timed query.
  ::sync();
}

// Built on first call, so the files are generated the first time any benchmark calls this, not
// when the program loads.
BenchHome& home() {
  static BenchHome h;
  return h;
}

// ---------------------------------------------------------------------------
// The plain program: the same listings, attribute reads, byte windows and rows.

std::size_t readWindow(const std::string& path, bool head, std::size_t bytes) {
  // Reads min(size, bytes) with a single pread from the start, or from size - len for a tail, and
  // returns the count read, or 0 when the open fails. For a 58 KB rollout the tail read starts at
  // offset 0 and covers the whole file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  ::fstat(fd, &st);
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  const std::size_t len = std::min(size, bytes);
  std::string buf(len, '\0');
  const ssize_t n = ::pread(fd, buf.data(), len, head ? 0 : static_cast<off_t>(size - len));
  ::close(fd);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

struct Hit {
  std::string path;
  double mtime;
};

// Lists the dash-prefixed project folders and keeps files modified at or after the cutoff, newest
// first, capped at the same 400 that ourQuery passes to the sources.
std::vector<Hit> plainClaudeFiles(double cutoff) {
  std::vector<Hit> hits;
  const fs::path root = home().claude();
  for (const auto& folder : platform::files::sortedNames(root).value_or(std::vector<std::string>{})) {
    // A folder that cannot be statted is skipped, as are names without a leading dash.
    if (!folder.starts_with("-") || !platform::files::statFile(root / folder)) continue;
    for (const auto& name : platform::files::sortedNames(root / folder).value_or(std::vector<std::string>{})) {
      auto st = platform::files::statFile(root / folder / name);
      if (st && st->modifiedSec >= cutoff) hits.push_back({(root / folder / name).string(), st->modifiedSec});
    }
  }
  // Stable, so files with equal mtimes keep their sorted-name order.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.mtime > b.mtime; });
  if (hits.size() > 400) hits.resize(400);
  return hits;
}

// Depth-first over the dated folders: directories recurse, and any other entry is kept when recent
// enough.
void plainCodexWalk(const fs::path& folder, double cutoff, std::vector<Hit>& hits) {
  for (const auto& name : platform::files::sortedNames(folder).value_or(std::vector<std::string>{})) {
    auto st = platform::files::statFile(folder / name, false);
    if (!st) continue;
    if (st->kind == platform::files::FileStat::Kind::directory) plainCodexWalk(folder / name, cutoff, hits);
    else if (st->modifiedSec >= cutoff) hits.push_back({(folder / name).string(), st->modifiedSec});
  }
}

// Runs the same query the thread catalog uses and adds up column counts, so each row is read
// through; a missing database yields 0.
std::size_t plainRows() {
  auto reader = platform::sqlite::Reader::open(home().codex() / "state_5.sqlite");
  std::size_t n = 0;
  if (reader) {
    (void)reader->forEach(CodexThreadCatalog::kQuery, {}, [&](const platform::sqlite::Row& row) {
      n += row.size();
      return true;
    });
  }
  return n;
}

// The cutoff is 30 days before the shared "now", matching SessionTimeWindow::days30. The returned
// byte count is only a sink.
std::size_t plainQuery(bool search) {
  const double cutoff = home().now - 30 * kDay;
  std::size_t bytes = 0;
  for (const auto& h : plainClaudeFiles(cutoff)) {
    bytes += readWindow(h.path, true, 65536);
    bytes += readWindow(h.path, false, 262144);
  }
  std::vector<Hit> codex;
  plainCodexWalk(home().codex() / "sessions", cutoff, codex);
  std::stable_sort(codex.begin(), codex.end(), [](const Hit& a, const Hit& b) { return a.mtime > b.mtime; });
  if (codex.size() > 400) codex.resize(400);
  // The thread rows are read in both list and search mode.
  bytes += plainRows();
  // Without a query the thread rows name every rollout, so only a search reads them.
  if (search) {
    for (const auto& h : codex) {
      bytes += readWindow(h.path, true, 262144);
      bytes += readWindow(h.path, false, 262144);
    }
  }
  return bytes;
}

// ---------------------------------------------------------------------------

std::size_t ourQuery(bool search) {
  // Fresh sources on every call, so warm runs measure the query itself and not results kept by an
  // earlier instance; the lambda gives the Codex source its thread rows from the same database
  // file.
  ClaudeSessionSource claude(home().claude(), 400, 400, 40);
  CodexSessionSource codex(home().codex() / "sessions", home().codex() / "archived_sessions", 400, 400,
                           [] { return CodexThreadCatalog::load(home().codex() / "state_5.sqlite"); });
  std::size_t n = 0;
  if (search) {
    n += claude.search("parser refactor", SessionTimeWindow::days30).size();
    n += codex.search("parser refactor", SessionTimeWindow::days30).size();
  } else {
    n += claude.list(SessionTimeWindow::days30).size();
    n += codex.list(SessionTimeWindow::days30).size();
  }
  return n;
}

// Uses the steady clock, so a wall-clock change does not distort a measurement.
double seconds(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The static flags are indexed by the bool (0 list, 1 search), so each mode prints its cold line
// once per process even if the framework calls this function again.
void compare(benchmark::State& state, bool search) {
  static bool coldDone[2] = {false, false};
  // Forces the generated home (and its sync) before anything is timed.
  home();
  if (!coldDone[search]) {
    coldDone[search] = true;
    std::size_t sink = 0;
    // The plain program goes first, so that it pays for whatever the first read of the
    // files costs.
    const double plain = seconds([&] { sink += plainQuery(search); });
    const double ours = seconds([&] { sink += ourQuery(search); });
    std::printf("%s cold: ours %.1f ms, plain %.1f ms, ratio %.2f (%zu)\n", search ? "search" : "list(days30)",
                ours * 1e3, plain * 1e3, ours / plain, sink);
  }
  // Totals across iterations: ours / plain compares sums, so 60 ms against 40 ms over five
  // iterations prints a ratio of 1.5.
  double ours = 0, plain = 0;
  for (auto _ : state) {
    std::size_t sink = 0;
    const double o = seconds([&] { sink += ourQuery(search); });
    plain += seconds([&] { sink += plainQuery(search); });
    ours += o;
    // With UseManualTime the reported iteration time is ours alone; the plain time only feeds the
    // counters.
    state.SetIterationTime(o);
    benchmark::DoNotOptimize(sink);
  }
  state.counters["plain_ms"] = plain * 1e3 / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / plain;
}

void BM_ListDays30(benchmark::State& state) { compare(state, false); }
void BM_TwoWordSearch(benchmark::State& state) { compare(state, true); }
BENCHMARK(BM_ListDays30)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_TwoWordSearch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kIterations);

// Fifty small tails that a detector keeps, re-read after a scan of the 400 newest Claude
// Code tails: the scan's form leaves them cached; filling the shared cache would have
// emptied it (128 entries) several times over.
void detectorRereads(benchmark::State& state, bool scanFillsCache) {
  // Each small file is 2102 bytes of two lines, written once and then reused by the second
  // benchmark.
  std::vector<std::string> small;
  for (int i = 0; i < 50; ++i) {
    const fs::path p = home().path / "detector" / (std::to_string(i) + ".jsonl");
    if (!fs::exists(p)) writeFile(p, pad(2000) + "\n" + pad(100) + "\n", home().now);
    small.push_back(p.string());
  }
  // The same up-to-400 newest Claude files in the 30-day window that the plain list reads.
  const auto scanned = plainClaudeFiles(home().now - 30 * kDay);
  for (auto _ : state) {
    // Untimed setup: the 50 small tails are read once, then the 400 large tails are read through
    // either the filling form or the scan form.
    state.PauseTiming();
    for (const auto& p : small) TranscriptInspector::tailLines(p, 60, TranscriptInspector::kTailBytes);
    for (const auto& h : scanned) {
      if (scanFillsCache) TranscriptInspector::tailLines(h.path, 120, TranscriptInspector::kTailBytes);
      else TranscriptInspector::scanTailLines(h.path, 120, TranscriptInspector::kTailBytes);
    }
    state.ResumeTiming();
    // Only this re-read of the 50 small tails is timed; it is fast only when their entries
    // survived the scan.
    for (const auto& p : small) benchmark::DoNotOptimize(TranscriptInspector::tailLines(p, 60, TranscriptInspector::kTailBytes));
  }
}
void BM_DetectorTailsAfterScan_ScanForm(benchmark::State& state) { detectorRereads(state, false); }
void BM_DetectorTailsAfterScan_FillingForm(benchmark::State& state) { detectorRereads(state, true); }
BENCHMARK(BM_DetectorTailsAfterScan_ScanForm)->Unit(benchmark::kMicrosecond)->Iterations(kIterations);
BENCHMARK(BM_DetectorTailsAfterScan_FillingForm)->Unit(benchmark::kMicrosecond)->Iterations(kIterations);

}  // namespace
