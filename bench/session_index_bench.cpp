// The session index over a generated home holding 10,000 conversations of Claude Code,
// Codex and Cursor (transcripts made of the fixtures' lines, Codex's thread table, Cursor's
// state database), against a plain program in the same run that lists the same folders
// and reads the same byte windows, database rows and process table without interpreting
// them. Prints ours / plain for
// sessions(days30, ""), a two-word search and projects(days30), cold (first query of the
// process) and warm, then where the time goes per agent, and what caching the scanned
// tails would change.
#include "core/catalog/claude_session_source.h"
#include "core/catalog/codex_session_source.h"
#include "core/catalog/codex_thread_catalog.h"
#include "core/catalog/cursor_composer_catalog.h"
#include "core/catalog/cursor_session_source.h"
#include "core/catalog/session_index.h"
#include "core/catalog/session_scan.h"
#include "core/foundation/transcript_inspector.h"
#include "core/history/session_transcript_text.h"
#include "platform/file_stat.h"
#include "platform/files.h"
#include "platform/json_full.h"
#include "platform/process.h"
#include "platform/sqlite.h"
#include "platform/tools.h"

#include "bench/bench_fixtures.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace flarepost;
using Clock = std::chrono::steady_clock;

// 10,002 conversations in all; INDEX_BENCH_PER_AGENT makes fewer (for profiling).
const int kPerAgent = std::getenv("INDEX_BENCH_PER_AGENT") ? std::atoi(std::getenv("INDEX_BENCH_PER_AGENT")) : 3334;
constexpr int kRich = 600;       // the newest of each agent carry full-size content; older ones are small
constexpr double kDay = 86400;
// The number of warm passes that report averages; a cold report always does one pass.
const int kRuns = std::getenv("INDEX_BENCH_RUNS") ? std::atoi(std::getenv("INDEX_BENCH_RUNS")) : 5;

std::string pad(std::size_t n, char c = 'x') { return std::string(n, c); }

// Gives 64 distinct phrases: i % 8 picks the first word and (i / 8) % 8 the second. For example, i
// = 8 gives "refactor the parser module" and i = 1 gives "parser the refactor module", the word
// pair used by the two-word search in main.
std::string words(int i) {
  static const char* kWords[] = {"refactor", "parser", "tests", "build", "cache", "deploy", "index", "render"};
  return std::string(kWords[i % 8]) + " the " + kWords[(i / 8) % 8] + " module";
}

// Sets both access and modification times to the whole seconds of mtime, so each file carries its
// generated age rather than the time it was written. Missing parent folders are created first.
void writeFile(const fs::path& p, const std::string& content, double mtime) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  timespec t[2];
  t[0].tv_sec = t[1].tv_sec = static_cast<time_t>(mtime);
  t[0].tv_nsec = t[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, p.c_str(), t, 0);
}

std::string uuid(int agent, int i) {
  char buf[40];
  // agent changes the first group and i fills the zero-padded last group, so the three agents' ids
  // differ for the same i. The longest result is 36 characters, which fits in buf.
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012d", 0xc0ffee00 + agent, i);
  return buf;
}

// Each conversation is a real agent's file with its own folder, id and first prompt put in.
constexpr std::string_view kFixtureCwd = "/Users/me/proj";
constexpr std::string_view kFixturePrompt = "Please run echo hi and then ask me which option I want.";

// Every line gets a trailing newline, the last one included.
std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& line : lines) s += line + "\n";
  return s;
}

// Gives each copy of a fixture its own prompt, id and folder. bench::replaced(cwd, "/", "-") turns
// /Users/me/proj7 into -Users-me-proj7, the folder-name form of the path, and that form is
// substituted before the plain path.
std::string personal(std::string text, const std::string& cwd, std::string_view fixtureId, const std::string& id,
                     int i) {
  text = bench::replaced(std::move(text), kFixturePrompt, "Please " + words(i) + " and report back.");
  text = bench::replaced(std::move(text), fixtureId, id);
  text = bench::replaced(std::move(text), "-Users-me-proj", bench::replaced(cwd, "/", "-"));
  return bench::replaced(std::move(text), kFixtureCwd, cwd);
}

// Claude Code's two captured sessions, in turn; an old conversation is its prompt row only.
std::string claudeTranscript(int i, const std::string& id, const std::string& cwd, bool rich) {
  // Static, so each fixture is read from disk once per process.
  static const struct {
    std::string_view id;
    std::vector<std::string> lines;
  } kRuns[] = {
      {"5ff30716-21b8-4b47-a703-423c2f58d42b",
       bench::fixtureLines("claude-code/permission-request/transcripts/5ff30716-21b8-4b47-a703-423c2f58d42b.jsonl")},
      {"453d6a63-bcff-4bb9-8f60-26d441ed3509",
       bench::fixtureLines("claude-code/ask-user-question/transcripts/453d6a63-bcff-4bb9-8f60-26d441ed3509.jsonl")},
  };
  // Even i uses the first captured session and odd i the second.
  const auto& run = kRuns[i % 2];
  if (rich) return personal(joined(run.lines), cwd, run.id, id, i);
  // An old conversation keeps only the line that holds the fixture prompt. If no line holds it,
  // the function returns an empty string and an empty file is written.
  for (const auto& line : run.lines)
    if (line.find(kFixturePrompt) != std::string::npos) return personal(line + "\n", cwd, run.id, id, i);
  return {};
}

// The captured rollout; an old conversation is its session header only.
std::string codexRollout(int i, const std::string& id, const std::string& cwd, bool rich) {
  static constexpr std::string_view kId = "01a273ad-9f8b-7762-b8b5-94c0fc5e41d2";
  static const auto kLines =
      bench::fixtureLines("codex/permission-request/transcripts/rollout-2026-12-14T08-31-28-01a273ad-9f8b-7762-b8b5-94c0fc5e41d2.jsonl");
  // An old conversation keeps only the fixture's first line.
  return personal(rich ? joined(kLines) : kLines.front() + "\n", cwd, kId, id, i);
}

// No Cursor session was captured: the hand-made transcript in Cursor's shape, its
// exchange ten times over; an old conversation is its first prompt only.
std::string cursorTranscript(int i, bool rich) {
  // The fixture is read once. Only its prompt is personalised here; unlike the other two agents'
  // files, its id and folder are not replaced, and those come only from the path the caller writes
  // to.
  static const auto kLines = bench::fixtureLines("hand-made/cursor-agent-transcript.jsonl");
  std::string s;
  for (int round = 0; round < (rich ? 10 : 1); ++round) s += rich ? joined(kLines) : kLines.front() + "\n";
  return bench::replaced(std::move(s), "帮我把登录页改成深色主题", "Please " + words(i));
}

// Building this redirects HOME for the whole process to a temporary folder named by the process
// id. It also unsets two environment variables so values from the caller's environment do not
// carry over. It then writes every file and both databases before any timing.
struct BenchHome {
  fs::path path = platform::files::tempDir() / ("harrow-index-bench-" + std::to_string(::getpid()));
  // Wall-clock time in whole seconds. Every generated mtime and every 30-day cutoff in the plain
  // reader derives from this value.
  double now = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());

  BenchHome() {
    ::setenv("HOME", path.c_str(), 1);
    ::unsetenv("CODEX_HOME");
    ::unsetenv("SABLE_CURSOR_USER_DATA_DIR");
    writeFile(path / ".claude/settings.json", R"({"model":"opus"})", now);
    writeFile(path / ".codex/config.toml", "model = \"gpt-5\"\n", now);
    writeFile(path / ".cursor/cli-config.json", R"({"model":{"modelId":"composer-1"}})", now);
    std::string headers = R"({"allComposers":[)";
    std::vector<std::pair<std::string, std::string>> composerData;
    for (int i = 0; i < kPerAgent; ++i) {
      // For example, with 3334 per agent: i = 0 is 60 s old, i = 833 is about 29.98 days old, and
      // i = 834 falls just past 30 days. So about 834 conversations per agent lie inside the
      // 30-day window.
      const double mtime = now - 60 - i * (120 * kDay / kPerAgent);  // spread over 120 days
      // Conversations share 200 project folders, because the folder is chosen by i % 200.
      const std::string proj = "proj" + std::to_string(i % 200);
      const std::string cwd = "/Users/me/" + proj;
      const bool rich = i < kRich;
      const std::string claudeId = uuid(0, i), codexId = uuid(1, i), cursorId = uuid(2, i);
      writeFile(claude() / ("-Users-me-" + proj) / (claudeId + ".jsonl"), claudeTranscript(i, claudeId, cwd, rich),
                mtime);
      // Days 1 to 28 spread rollouts over dated subfolders, so plainWalk has to recurse through
      // the year, month and day levels.
      const std::string day = std::to_string(1 + i % 28);
      writeFile(codex() / "sessions/2026/11" / day / ("rollout-2026-11-" + day + "T10-00-00-" + codexId + ".jsonl"),
                codexRollout(i, codexId, cwd, rich), mtime);
      // Layout projects/<folder>/agent-transcripts/<id>/<id>.jsonl, the same shape
      // plainCursorFiles lists.
      writeFile(path / ".cursor/projects" / ("Users-me-" + proj) / "agent-transcripts" / cursorId / (cursorId + ".jsonl"),
                cursorTranscript(i, rich), mtime);
      // Cursor's catalog knows a third of its conversations.
      if (i % 3 == 0) {
        const std::string ms = std::to_string(static_cast<long long>(mtime * 1000));
        // headers starts out ending in '[', so only the second and later entries get a leading
        // comma.
        if (headers.back() != '[') headers += ",";
        headers += R"({"composerId":")" + cursorId + R"(","name":"Please )" + words(i) + R"(","createdAt":)" + ms +
                   R"(,"lastUpdatedAt":)" + ms + "}";
        // Each catalog row carries a 2,000-byte conversation field, so reading these rows costs
        // real bytes.
        composerData.emplace_back("composerData:" + cursorId,
                                  R"({"composerId":")" + cursorId + R"(","name":"Please )" + words(i) +
                                      R"(","createdAt":)" + ms + R"(,"lastUpdatedAt":)" + ms +
                                      R"(,"conversation":")" + pad(2000) + "\"}");
      }
    }
    headers += "]}";
    // The databases are written after the loop, because the Cursor headers need every entry in
    // place first.
    makeCodexThreads();
    makeCursorDatabase(headers, composerData);
    ::sync();  // write-back must not fall into the first timed query
  }
  // remove_all reports errors through ec, so a failed cleanup does not throw. Because home() holds
  // a static instance, this runs at process exit.
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path claude() const { return path / ".claude/projects"; }
  fs::path codex() const { return path / ".codex"; }
  fs::path cursorProjects() const { return path / ".cursor/projects"; }

  void makeCodexThreads() const {
    sqlite3* db = nullptr;
    sqlite3_open((codex() / "state_5.sqlite").c_str(), &db);
    // The same exec call that creates the table also opens the transaction. Every insert below
    // therefore lands in one transaction, which the COMMIT after the loop closes.
    sqlite3_exec(db,
                 "CREATE TABLE threads (id TEXT PRIMARY KEY, name TEXT, title TEXT, first_user_message TEXT, preview "
                 "TEXT, cwd TEXT, source TEXT, agent_role TEXT, agent_nickname TEXT, rollout_path TEXT, tokens "
                 "INTEGER); BEGIN;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    // ?2 is bound once but fills both the title and first_user_message columns.
    sqlite3_prepare_v2(db, "INSERT INTO threads VALUES (?1, NULL, ?2, ?2, ?3, ?4, 'cli', NULL, NULL, ?5, 1000)", -1,
                       &st, nullptr);
    for (int i = 0; i < kPerAgent; ++i) {
      const std::string id = uuid(1, i), title = "Please " + words(i), preview = title + " and more",
                        cwd = "/Users/me/proj" + std::to_string(i % 200), rollout = pad(120, 'r');
      // SQLITE_TRANSIENT makes SQLite copy each string, which is needed because these std::strings
      // are destroyed at the end of each loop pass.
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, preview.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 4, cwd.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 5, rollout.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      // Resetting the statement lets it be stepped again; the next pass's bindings replace these.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }

  void makeCursorDatabase(const std::string& headers,
                          const std::vector<std::pair<std::string, std::string>>& composerData) const {
    // Written at the path CursorComposerCatalog::globalStateDatabase() gives, the same path the
    // plain reader opens in plainQuery.
    const fs::path file = CursorComposerCatalog::globalStateDatabase();
    fs::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // UNIQUE ON CONFLICT REPLACE makes a duplicate key overwrite the earlier row instead of
    // failing the insert.
    sqlite3_exec(db,
                 "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);"
                 "CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB); BEGIN;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO ItemTable VALUES (?1, ?2)", -1, &st, nullptr);
    // Only the headers key is written to ItemTable. The plain reader's queries for membershipKey
    // and projectsKey are made against keys this setup does not insert.
    sqlite3_bind_text(st, 1, CursorComposerCatalog::headersKey.data(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, headers.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db, "INSERT INTO cursorDiskKV VALUES (?1, ?2)", -1, &st, nullptr);
    for (const auto& [key, value] : composerData) {
      sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, value.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
};

BenchHome& home() {
  // Built on first call; main calls home() before any timing, so generation is never timed.
  static BenchHome h;
  return h;
}

// ---------------------------------------------------------------------------
// The plain program: the same listings, attribute reads, byte windows, rows and process
// table.

std::size_t readWindow(const std::string& path, bool head, std::size_t bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  ::fstat(fd, &st);
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  // Files shorter than `bytes` are read whole. A tail read starts at size - len; for example, a
  // 300,000-byte file with a 262,144-byte window is read from offset 37,856.
  const std::size_t len = std::min(size, bytes);
  std::string buf(len, '\0');
  const ssize_t n = ::pread(fd, buf.data(), len, head ? 0 : static_cast<off_t>(size - len));
  ::close(fd);
  // Returns the bytes read, or 0 when the open fails, the file is empty or pread fails.
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

struct Hit {
  std::string path;
  double mtime;
};

void newestFirst(std::vector<Hit>& hits, std::size_t keep) {
  // The sort is stable, so entries with equal mtimes keep their listing order before the list is
  // cut down to `keep`.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.mtime > b.mtime; });
  if (hits.size() > keep) hits.resize(keep);
}

std::vector<Hit> plainClaudeFiles(double cutoff) {
  std::vector<Hit> hits;
  const fs::path root = home().claude();
  for (const auto& folder : platform::files::sortedNames(root).value_or(std::vector<std::string>{})) {
    // Only folders whose names start with "-" and that stat are entered; inside them, any file at
    // or after the cutoff counts.
    if (!folder.starts_with("-") || !platform::files::statFile(root / folder)) continue;
    for (const auto& name : platform::files::sortedNames(root / folder).value_or(std::vector<std::string>{})) {
      auto st = platform::files::statFile(root / folder / name);
      if (st && st->modifiedSec >= cutoff) hits.push_back({(root / folder / name).string(), st->modifiedSec});
    }
  }
  newestFirst(hits, 400);
  return hits;
}

void plainWalk(const fs::path& folder, double cutoff, std::vector<Hit>& hits) {
  for (const auto& name : platform::files::sortedNames(folder).value_or(std::vector<std::string>{})) {
    auto st = platform::files::statFile(folder / name, false);
    if (!st) continue;
    // Recurses into every subdirectory and appends hits without sorting; the caller sorts and
    // trims the list.
    if (st->kind == platform::files::FileStat::Kind::directory)
      plainWalk(folder / name, cutoff, hits);
    else if (st->modifiedSec >= cutoff)
      hits.push_back({(folder / name).string(), st->modifiedSec});
  }
}

std::vector<Hit> plainCursorFiles(double cutoff) {
  std::vector<Hit> hits;
  const fs::path root = home().cursorProjects();
  for (const auto& project : platform::files::sortedNames(root).value_or(std::vector<std::string>{})) {
    const fs::path transcripts = root / project / "agent-transcripts";
    for (const auto& id : platform::files::sortedNames(transcripts).value_or(std::vector<std::string>{})) {
      if (!platform::files::statFile(transcripts / id)) continue;
      const fs::path file = transcripts / id / (id + ".jsonl");
      auto st = platform::files::statFile(file);
      if (st && st->modifiedSec >= cutoff) hits.push_back({file.string(), st->modifiedSec});
    }
  }
  // Keeps the 500 newest transcripts, where the other agents' listings keep 400.
  newestFirst(hits, 500);
  return hits;
}

// Opens a fresh Reader on every call, so the open cost is counted in each measurement. Returns the
// summed text length of every column of every row; values with no text count as 0, and a failed
// open returns 0.
std::size_t rowsOf(const fs::path& db, std::string_view sql, const std::vector<platform::sqlite::Value>& params = {}) {
  auto reader = platform::sqlite::Reader::open(db);
  std::size_t n = 0;
  if (reader)
    (void)reader->forEach(sql, params, [&](const platform::sqlite::Row& row) {
      for (const auto& v : row) n += platform::sqlite::textOf(v).value_or("").size();
      return true;
    });
  return n;
}

// The process table, read as the Cursor source reads it to find the agents window's
// debugging endpoint, not looked into.
std::size_t plainProcessTable() {
  platform::process::Options options;
  options.timeout = std::chrono::seconds(10);
  // "uid=,command=" lists each process's uid and full command with no header line. The call
  // returns the output size, or 0 when the run fails or exceeds the 10 s timeout.
  const auto result = platform::process::run({platform::tools::path("ps"), "-axo", "uid=,command="}, options);
  return result ? result->out.size() : 0;
}

enum class Part { claude, codex, cursor, all };

std::size_t plainQuery(bool search, Part part = Part::all) {
  // The same 30-day window as SessionTimeWindow::days30, measured back from home().now.
  const double cutoff = home().now - 30 * kDay;
  std::size_t bytes = 0;
  if (part == Part::all || part == Part::claude)
    for (const auto& h : plainClaudeFiles(cutoff)) {
      // For each listed file, reads a 64 KiB head window and a 256 KiB tail window.
      bytes += readWindow(h.path, true, 65536);
      bytes += readWindow(h.path, false, 262144);
    }
  if (part == Part::all || part == Part::codex) {
    std::vector<Hit> codex;
    plainWalk(home().codex() / "sessions", cutoff, codex);
    // BenchHome creates no archived_sessions folder, so sortedNames finds nothing to list and
    // value_or turns that into an empty walk.
    plainWalk(home().codex() / "archived_sessions", cutoff, codex);
    newestFirst(codex, 400);
    // The thread table is read on every Codex query, search or not.
    bytes += rowsOf(home().codex() / "state_5.sqlite", CodexThreadCatalog::kQuery);
    // Without a query the thread rows name every rollout, so only a search reads them.
    if (search)
      for (const auto& h : codex) {
        bytes += readWindow(h.path, true, 262144);
        bytes += readWindow(h.path, false, 262144);
      }
  }
  if (part == Part::all || part == Part::cursor) {
    const fs::path db = CursorComposerCatalog::globalStateDatabase();
    for (auto key : {CursorComposerCatalog::headersKey, CursorComposerCatalog::membershipKey,
                     CursorComposerCatalog::projectsKey})
      bytes += rowsOf(db, CursorComposerCatalog::keyQuery, {std::string(key)});
    bytes += rowsOf(db, CursorComposerCatalog::aggregateQuery);
    bytes += plainProcessTable();
    // Cursor transcripts get only a tail window, up to 500 files.
    for (const auto& h : plainCursorFiles(cutoff)) bytes += readWindow(h.path, false, 262144);
  }
  // The byte total serves as a sink; report adds it up so the reads are not optimised away.
  return bytes;
}

// ---------------------------------------------------------------------------

double seconds(const std::function<void()>& f) {
  // Wall time on the steady clock.
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Measure {
  const char* name;
  std::function<std::size_t()> ours;
  std::function<std::size_t()> plain;
};

void report(const Measure& m, bool cold) {
  std::size_t sink = 0;
  double ours = 0, plain = 0;
  // A cold report makes a single pass. Only the first measure's cold row truly follows no earlier
  // query, because each later cold row runs after the work before it.
  const int runs = cold ? 1 : kRuns;
  for (int r = 0; r < runs; ++r) {
    // In every pass, ours runs before plain, so ours is the one that meets any first-touch cost.
    ours += seconds([&] { sink += m.ours(); });
    plain += seconds([&] { sink += m.plain(); });
  }
  // A ratio above 1 means the index was slower than the plain reader. The sink is printed mod 10
  // so its value is used.
  std::printf("  %-34s %-5s ours %8.1f ms   plain %8.1f ms   ratio %.2f   (%zu)\n", m.name, cold ? "cold" : "warm",
              ours * 1e3 / runs, plain * 1e3 / runs, ours / plain, sink % 10);
}

}  // namespace

int main() {
  // Three agents, kPerAgent conversations each.
  std::printf("generating %d conversations...\n", 3 * kPerAgent);
  home();
  // One SessionIndex serves every measure, so the warm rows reuse whatever the cold rows left in
  // it.
  SessionIndex index;
  const Measure measures[] = {
      {"sessions(days30, \"\")", [&] { return index.sessions(SessionIndex::Query(SessionTimeWindow::days30, "")).size(); },
       [] { return plainQuery(false); }},
      {"sessions(days30, \"parser refactor\")",
       [&] { return index.sessions(SessionIndex::Query(SessionTimeWindow::days30, "parser refactor")).size(); },
       [] { return plainQuery(true); }},
      {"projects(days30)", [&] { return index.projects(SessionTimeWindow::days30).size(); },
       [] { return plainQuery(false); }},
  };
  std::puts("The index against the plain reader of the same bytes:");
  // All three cold rows come first, then all three warm rows.
  for (const auto& m : measures) report(m, true);
  for (const auto& m : measures) report(m, false);

  std::puts("Per agent, list(days30) against the plain reader of that agent:");
  // Each source is built once here and reused across every warm pass.
  const ClaudeSessionSource claude = ClaudeSessionSource::makeDefault();
  const CodexSessionSource codex = CodexSessionSource::makeDefault();
  const CursorSessionSource cursor = CursorSessionSource::makeDefault();
  const Measure parts[] = {
      {"Claude Code", [&] { return claude.list(SessionTimeWindow::days30).size(); },
       [] { return plainQuery(false, Part::claude); }},
      {"Codex", [&] { return codex.list(SessionTimeWindow::days30).size(); }, [] { return plainQuery(false, Part::codex); }},
      {"Cursor", [&] { return cursor.list(SessionTimeWindow::days30).size(); },
       [] { return plainQuery(false, Part::cursor); }},
      {"Cursor: listing only (collectFiles)", [&] { return cursor.collectFiles(SessionTimeWindow::days30).size(); },
       [] { return plainCursorFiles(home().now - 30 * kDay).size(); }},
      {"Cursor: catalog snapshot only",
       [] { return CursorComposerCatalog::loadLiveSnapshot([] { return std::map<std::string, std::string>{}; })
                       ->headersJSON.size(); },
       [] {
         const fs::path db = CursorComposerCatalog::globalStateDatabase();
         std::size_t n = 0;
         for (auto key : {CursorComposerCatalog::headersKey, CursorComposerCatalog::membershipKey,
                          CursorComposerCatalog::projectsKey})
           n += rowsOf(db, CursorComposerCatalog::keyQuery, {std::string(key)});
         // The same three key lookups and aggregate query that plainQuery makes for Cursor,
         // without the process table or transcript tails.
         return n + rowsOf(db, CursorComposerCatalog::aggregateQuery);
       }},
  };
  for (const auto& m : parts) report(m, false);
  // Loaded once and untimed; the sessions timing below reads from this snapshot.
  const auto snapshot = CursorComposerCatalog::loadLiveSnapshot([] { return std::map<std::string, std::string>{}; });
  std::printf("  Cursor: sidebar titles through the debugging endpoint %.1f ms; catalog sessions from the snapshot %.1f ms; "
              "transcript scan %.1f ms\n",
              seconds([] { CursorComposerCatalog::liveAgentsTitles(); }) * 1e3,
              seconds([&] {
                CursorComposerCatalog::sessions(*snapshot, SessionTimeWindow::days30, home().cursorProjects(), home().now);
              }) * 1e3,
              seconds([&] { cursor.scanTranscripts(SessionTimeWindow::days30, std::nullopt); }) * 1e3);

  // The Cursor transcript scan in its steps: tails read, records judged and parsed, text rules.
  {
    std::vector<std::vector<std::string>> read;
    std::vector<std::vector<platform::json::Json>> kept;
    // The scan's input is the same plain listing at the 30-day cutoff, up to 500 files.
    const auto hits = plainCursorFiles(home().now - 30 * kDay);
    const double tailsMs = seconds([&] {
      for (const auto& h : hits)
        read.push_back(TranscriptInspector::scanTailLines(h.path, 400, TranscriptInspector::kTailBytes)
                           .value_or(std::vector<std::string>{}));
    });
    // Each step runs over all files and is timed separately; each step's output feeds the next.
    const double judgeMs = seconds([&] {
      for (const auto& lines : read) kept.push_back(SessionScan::recordsForRule(lines, SessionScan::TurnRule::cursor));
    });
    std::size_t sink = 0;
    const double rulesMs = seconds([&] {
      for (const auto& records : kept)
        sink += SessionTranscriptText::firstAndLastSnippetsOfRecords(records, SessionTranscriptText::cursorTurn).title.size();
    });
    std::printf("  Cursor transcript scan of %zu files: tails %.1f ms, judging %.1f ms, parsing and text rules %.1f ms "
                "(%zu)\n",
                hits.size(), tailsMs * 1e3, judgeMs * 1e3, rulesMs * 1e3, sink % 10);
  }

  // The sources read tails in the scan form, which leaves the shared tail cache alone; the
  // caching form would answer a second read of an unchanged file from memory.
  std::vector<std::string> tails;
  // Up to 400 paths from the claude() tree and 500 from cursorProjects(), all at the 30-day
  // cutoff.
  for (const auto& h : plainClaudeFiles(home().now - 30 * kDay)) tails.push_back(h.path);
  for (const auto& h : plainCursorFiles(home().now - 30 * kDay)) tails.push_back(h.path);
  const double scanForm = seconds([&] {
    for (const auto& p : tails) TranscriptInspector::scanTailLines(p, 400, TranscriptInspector::kTailBytes);
  });
  // This untimed pass is what makes the timed loop below a second read of every file.
  for (const auto& p : tails) TranscriptInspector::tailLines(p, 400, TranscriptInspector::kTailBytes);
  const double cachedForm = seconds([&] {
    for (const auto& p : tails) TranscriptInspector::tailLines(p, 400, TranscriptInspector::kTailBytes);
  });
  std::printf("Tails of the %zu scanned Claude Code and Cursor files: scan form %.1f ms, caching form on a second "
              "read %.1f ms\n",
              tails.size(), scanForm * 1e3, cachedForm * 1e3);
  // Returns 0 whatever the measurements show; only a failed abort elsewhere ends the run
  // otherwise.
  return 0;
}
