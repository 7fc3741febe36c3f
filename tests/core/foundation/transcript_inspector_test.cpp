/*
 * Tests TranscriptInspector, which reads line windows from the end or the start of transcript
 * files and classifies the newest turn. Tail reads keep the last lines inside a byte window, drop
 * the first line when the window starts inside the file, skip blank lines, strip CRLF and reject
 * invalid UTF-8. Tail results are cached per path and limits; head reads are not cached. A
 * reference splitter checks tail, tailLines and scanTailLines against each other on random and
 * recorded inputs. Further tests cover cache size, concurrent appends, classification and file
 * timestamps.
 */
#include "core/foundation/transcript_inspector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string_view>
#include <thread>

#include "platform/text.h"
#include "tests/support/test_support.h"

namespace flarepost {
namespace transcript_inspector_test {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using TS = TranscriptInspector::TurnState;

// Rewrites a file with same-size content and its old modification time, so that
// only a real read can see the change.
void rewriteKeepingStamp(const fs::path& p, const std::string& content) {
  // Equal size is required. Once the old stamp is restored, both size and modification time match
  // the earlier read.
  const auto mtime = fs::last_write_time(p);
  ASSERT_EQ(fs::file_size(p), content.size());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  fs::last_write_time(p, mtime);
}

void append(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary | std::ios::app) << content;
}

// Shared by the tail and head tables. tail holds the expected lines, or nullopt for a rejected
// read.
struct WindowCase {
  const char* name;
  std::string content;
  std::int64_t maxLines;
  std::int64_t maxBytes;
  std::optional<Lines> tail;
};

TEST(TranscriptInspectorTail, WindowTable) {
  // "中" is three bytes: a 13-byte window over this file starts inside the last one.
  const std::string cjk = "中中中中\n二二\n三\n";
  // "aaa\nbbb\nccc\n" is 12 bytes: an 8-byte window starts at byte 4, where bbb begins, and a
  // 9-byte window at the line feed before it; bbb is dropped either way. In the seven-byte file
  // with bad bytes, a 6-byte window starts at byte 1, so those bytes fall inside the dropped line.
  const std::vector<WindowCase> cases = {
      {"shorter than window keeps first line", "a\nb\nc\n", 10, 100, Lines{"a", "b", "c"}},
      {"window starting exactly at a line start drops it", "aaa\nbbb\nccc\n", 10, 8, Lines{"ccc"}},
      {"window starting inside a CJK character", cjk, 10, 13, Lines{"二二", "三"}},
      {"window of CJK lines starting at a line start", cjk, 10, 11, Lines{"三"}},
      {"CRLF lines", "a\r\nb\r\n\r\nc", 10, 100, Lines{"a", "b", "c"}},
      {"lone carriage return is kept", "a\rb\n", 10, 100, Lines{"a\rb"}},
      {"blank lines not counted", "a\n\n\nb\n\n\nc\n\n", 2, 100, Lines{"b", "c"}},
      {"last line without line feed", "a\nb", 10, 100, Lines{"a", "b"}},
      {"byte limit 0", "a\nb\n", 10, 0, Lines{}},
      {"line limit 0", "a\nb\n", 0, 100, Lines{}},
      {"window inside a single line", "abcdefgh", 10, 4, Lines{}},
      {"empty file", "", 10, 100, Lines{}},
      {"invalid UTF-8 in a kept line", "a\n\xff\xfe\nb\n", 10, 100, std::nullopt},
      {"invalid bytes only in the dropped first line", "\xff\xfe\x41\nok\n", 10, 6, Lines{"ok"}},
      {"window starting on a line feed drops the next line", "aaa\nbbb\nccc\n", 10, 9, Lines{"ccc"}},
      {"cut UTF-8 at the end of the file", "a\n\xe4\xb8", 10, 100, std::nullopt},
  };
  testsupport::TempDir dir;
  int i = 0;
  for (const auto& c : cases) {
    // Each case writes its own file, so no cached tail from an earlier case can answer.
    const auto p = dir.write("w" + std::to_string(i++) + ".jsonl", c.content);
    EXPECT_EQ(TranscriptInspector::tailLines(p.string(), c.maxLines, c.maxBytes), c.tail) << c.name;
  }
}

// The tail as it used to be taken: every line of the window split out, the first one dropped
// when the window starts inside the file, every other one checked, the last maxLines kept.
std::optional<Lines> splitWholeWindow(const std::string& content, std::int64_t maxLines, std::int64_t maxBytes) {
  // Negative limits act as 0.
  const std::size_t window = static_cast<std::size_t>(std::max<std::int64_t>(maxBytes, 0));
  const std::size_t start = content.size() > window ? content.size() - window : 0;
  const std::string_view s = std::string_view(content).substr(start);
  Lines pieces;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t nl = s.find('\n', pos);
    std::size_t stop = nl == std::string_view::npos ? s.size() : nl;
    // A carriage return is removed only right before a line feed. A lone one stays in the line,
    // and so does one at the end of an unterminated last line.
    if (nl != std::string_view::npos && stop > pos && s[stop - 1] == '\r') --stop;
    // Empty pieces are skipped, so blank lines neither count toward maxLines nor become the
    // dropped first line.
    if (stop > pos) pieces.emplace_back(s.substr(pos, stop - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // The first piece is dropped whenever the window does not start at offset 0, even when it starts
  // exactly at a line start.
  if (start != 0 && !pieces.empty()) pieces.erase(pieces.begin());
  // Validation comes after the drop, so bytes that sit only in the dropped piece never fail the
  // read.
  for (const auto& p : pieces)
    if (!platform::text::isValidUtf8(p)) return std::nullopt;
  const std::size_t keep = std::min<std::size_t>(pieces.size(), static_cast<std::size_t>(std::max<std::int64_t>(maxLines, 0)));
  return Lines(pieces.end() - static_cast<std::ptrdiff_t>(keep), pieces.end());
}

// What a caller walking the tail in place sees, as lines.
std::optional<Lines> viewedTail(const std::string& path, std::int64_t maxLines, std::int64_t maxBytes) {
  auto tail = TranscriptInspector::tail(path, maxLines, maxBytes);
  if (!tail) return std::nullopt;
  Lines out;
  // Each element of the tail is turned into a std::string so the result compares with Lines.
  for (std::size_t i = 0; i < tail->size(); ++i) out.emplace_back((*tail)[i]);
  return out;
}

TEST(TranscriptInspectorTail, SameLinesAsSplittingTheWholeWindow) {
  testsupport::TempDir dir;
  // A fixed seed makes every run draw the same 1500 files.
  std::mt19937 rng(20261214);
  int fileNo = 0;
  auto check = [&](const std::string& content, std::int64_t maxLines, std::int64_t maxBytes, const std::string& what) {
    const std::string path = dir.write("g" + std::to_string(fileNo++) + ".jsonl", content).string();
    // A second copy under another path keeps scanTailLines from being answered by entries the
    // first two calls stored for path.
    const std::string scanned = dir.write("g" + std::to_string(fileNo++) + ".jsonl", content).string();
    const auto expected = splitWholeWindow(content, maxLines, maxBytes);
    ASSERT_EQ(viewedTail(path, maxLines, maxBytes), expected) << what;
    // A second look is served by the cache.
    ASSERT_EQ(TranscriptInspector::tailLines(path, maxLines, maxBytes), expected) << what << " (cached)";
    ASSERT_EQ(TranscriptInspector::scanTailLines(scanned, maxLines, maxBytes), expected) << what << " (scan)";
  };
  // Generated: line feeds, carriage returns, blank runs, multi-byte and broken characters.
  for (int round = 0; round < 1500; ++round) {
    std::string content;
    const int pieces = static_cast<int>(rng() % 40);
    for (int i = 0; i < pieces; ++i)
      content += testsupport::pickOne(rng, {"a", "{\"k\":1}", "\n", "\n", "\r\n", "\r", " ", "\n\n", "中", "😀", "\xff",
                                            "\xe4\xb8", "\xb8"});
    // maxBytes ranges from 0 to three past the file size, so windows that cover the whole file are
    // drawn too; maxLines ranges from 0 to 6.
    const std::int64_t maxBytes = static_cast<std::int64_t>(rng() % (content.size() + 4));
    const std::int64_t maxLines = static_cast<std::int64_t>(rng() % 7);
    check(content, maxLines, maxBytes, "round " + std::to_string(round));
  }
  // The real agents' transcripts, with the windows and line limits the detectors use.
  for (const char* rel : {"claude-code/ask-user-question/transcripts/453d6a63-bcff-4bb9-8f60-26d441ed3509.jsonl",
                          "claude-code/permission-request/transcripts/5ff30716-21b8-4b47-a703-423c2f58d42b.jsonl",
                          "codex/permission-request/transcripts/"
                          "rollout-2026-12-14T08-31-28-01a273ad-9f8b-7762-b8b5-94c0fc5e41d2.jsonl",
                          "codex/app-server-ask-user/transcript.jsonl", "hand-made/cursor-agent-transcript.jsonl"}) {
    const std::string content = testsupport::fixtureText(rel);
    // The limits run from a single line and a short window up to kTailBytes.
    for (std::int64_t maxLines : {1, 12, 48, 60, 80, 200})
      for (std::int64_t maxBytes : {std::int64_t{100}, std::int64_t{4096}, TranscriptInspector::kTailBytes})
        check(content, maxLines, maxBytes, std::string(rel) + " " + std::to_string(maxLines) + "/" + std::to_string(maxBytes));
  }
}

TEST(TranscriptInspectorTail, MissingFileIsNone) {
  testsupport::TempDir dir;
  // A missing file gives nullopt from both reads, and so does a directory passed as the path.
  EXPECT_EQ(TranscriptInspector::tailLines((dir / "nope.jsonl").string(), 10, 100), std::nullopt);
  EXPECT_EQ(TranscriptInspector::headLines((dir / "nope.jsonl").string(), 10, 100), std::nullopt);
  EXPECT_EQ(TranscriptInspector::tailLines(dir.path().string(), 10, 100), std::nullopt);
}

TEST(TranscriptInspectorHead, WindowTable) {
  // "一二三\n四" cut at 5 bytes ends inside the second 3-byte character, so only 一 is kept; a 6-byte
  // cut ends right after 二. Only a cut made by the limit is moved back. A whole file that ends in
  // the middle of a character is rejected.
  const std::vector<WindowCase> cases = {
      {"partial last line kept", "abc\ndefgh\n", 10, 6, Lines{"abc", "de"}},
      {"limit inside a CJK character cuts back to the whole character", "一二三\n四", 10, 5, Lines{"一"}},
      {"limit inside a 4-byte character", "x\U0001F600y", 10, 3, Lines{"x"}},
      {"limit right after a whole character", "一二三\n四", 10, 6, Lines{"一二"}},
      {"line limit keeps the first lines", "a\n\nb\nc\n", 2, 100, Lines{"a", "b"}},
      {"CRLF", "a\r\nb\r\n", 10, 100, Lines{"a", "b"}},
      {"byte limit 0", "a\n", 10, 0, Lines{}},
      {"invalid UTF-8 inside the window", "a\xff\n", 10, 100, std::nullopt},
      {"whole file ends inside a character", "a\n\xe4\xb8", 10, 100, std::nullopt},
  };
  testsupport::TempDir dir;
  int i = 0;
  for (const auto& c : cases) {
    const auto p = dir.write("h" + std::to_string(i++) + ".jsonl", c.content);
    EXPECT_EQ(TranscriptInspector::headLines(p.string(), c.maxLines, c.maxBytes), c.tail) << c.name;
  }
}

TEST(TranscriptInspectorCache, UnchangedFileIsServedFromCacheAndAppendInvalidates) {
  testsupport::TempDir dir;
  const auto p = dir.write("c.jsonl", "one\ntwo\n");
  const std::string path = p.string();
  // The first read stores an entry for this path under the limits 10 and 1000.
  EXPECT_EQ(TranscriptInspector::tailLines(path, 10, 1000), (Lines{"one", "two"}));

  // Same size and stamp: the cached lines come back even though the file now holds other text.
  rewriteKeepingStamp(p, "uno\ndos\n");
  EXPECT_EQ(TranscriptInspector::tailLines(path, 10, 1000), (Lines{"one", "two"})) << "cached";
  // Other limits are another entry, read from the file.
  EXPECT_EQ(TranscriptInspector::tailLines(path, 11, 1000), (Lines{"uno", "dos"}));
  EXPECT_EQ(TranscriptInspector::tailLines(path, 10, 1001), (Lines{"uno", "dos"}));
  // headLines is never cached.
  EXPECT_EQ(TranscriptInspector::headLines(path, 10, 1000), (Lines{"uno", "dos"}));

  // The append changes the size, so the entry is stale and the new content is read.
  append(p, "tres\n");
  EXPECT_EQ(TranscriptInspector::tailLines(path, 10, 1000), (Lines{"uno", "dos", "tres"}));
}

TEST(TranscriptInspectorCache, HoldsAtMost128EntriesAndEmptiesWhole) {
  testsupport::TempDir dir;
  const auto watched = dir.write("watched.jsonl", "old1\n");
  const auto other = dir.write("other.jsonl", "x\n");
  const std::string w = watched.string();
  std::int64_t nextKey = 1;
  // Each call uses a new maxLines on the same one-line file. Every call therefore adds one new
  // cache entry and returns the single line x.
  auto addKey = [&] { ASSERT_TRUE(TranscriptInspector::tailLines(other.string(), nextKey++, 100)); };

  // Other tests in this process may have left entries: add keys until the watched
  // entry is dropped, which leaves a known count behind.
  ASSERT_EQ(TranscriptInspector::tailLines(w, 5, 100), Lines{"old1"});
  // The watched entry is now stale on disk but keeps being served while cached. It reads new1 only
  // after the cache has been emptied.
  rewriteKeepingStamp(watched, "new1\n");
  int added = 0;
  while (TranscriptInspector::tailLines(w, 5, 100) == Lines{"old1"}) {
    addKey();
    // A cap of 200 tries stops the loop if the watched entry never drops.
    ASSERT_LT(++added, 200);
  }
  // Now the cache holds the key that emptied it and the watched key: 2 entries.
  rewriteKeepingStamp(watched, "new2\n");
  // Adding 126 to the 2 entries makes 128, the most the cache holds. The watched entry, still
  // holding new1, survives.
  for (int i = 0; i < 126; ++i) addKey();
  EXPECT_EQ(TranscriptInspector::tailLines(w, 5, 100), Lines{"new1"}) << "128 entries, still cached";
  // Storing a key that is already cached does not empty a full cache.
  append(other, "y\n");
  // That key's entry is stale after the append, so the call re-reads and replaces it. The count
  // stays at 128 and nothing is emptied.
  EXPECT_EQ(TranscriptInspector::tailLines(other.string(), nextKey - 1, 100), (Lines{"x", "y"}));
  EXPECT_EQ(TranscriptInspector::tailLines(w, 5, 100), Lines{"new1"});
  // A 129th key empties it.
  addKey();
  // new2 shows that the cache was emptied and the watched file read again.
  EXPECT_EQ(TranscriptInspector::tailLines(w, 5, 100), Lines{"new2"});
}

TEST(TranscriptInspectorCache, ConcurrentReadersWhileAWriterAppends) {
  testsupport::TempDir dir;
  const auto p = dir.write("live.jsonl", "");
  const std::string path = p.string();
  // Two thousand appends give the readers many chances to overlap a write.
  constexpr int kLines = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      while (!done.load()) {
        // Readers alternate between two line limits, so two cache entries are read and refreshed
        // at the same time.
        auto lines = TranscriptInspector::tailLines(path, 20 + t % 2, 512);
        // An empty file still gives an empty list, so nullopt always counts as a failure.
        if (!lines) {
          std::fprintf(stderr, "none\n");
          ++bad;
          continue;
        }
        // Lines are consecutive and whole; only the newest may be cut, by a write
        // that crosses a page boundary while the reader looks.
        auto number = [](const std::string& l) {
          int n = -1;
          return std::sscanf(l.c_str(), "{\"n\":%d}", &n) == 1 && l == "{\"n\":" + std::to_string(n) + "}" ? n : -1;
        };
        for (std::size_t i = 0; i < lines->size(); ++i) {
          const std::string& l = (*lines)[i];
          const int prev = i > 0 ? number((*lines)[i - 1]) : -1;
          const int n = number(l);
          // A whole line must follow the one before it by exactly one. A cut line is allowed only
          // last, after a whole line, and only as a prefix of the line that should come next.
          const bool ok = n >= 0 ? (i == 0 || n == prev + 1)
                                 : (i + 1 == lines->size() && prev >= 0 &&
                                    ("{\"n\":" + std::to_string(prev + 1) + "}").starts_with(l));
          if (!ok) {
            std::fprintf(stderr, "bad line [%s]\n", l.c_str());
            ++bad;
          }
        }
      }
    });
  }
  {
    FILE* f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < kLines; ++i) {
      std::fprintf(f, "{\"n\":%d}\n", i);
      // Flushing after each line pushes it to the file before the next one is formatted, so
      // readers see the file grow line by line.
      std::fflush(f);
    }
    std::fclose(f);
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  // After the writer has closed the file, the tail must end with the last line written.
  auto last = TranscriptInspector::tailLines(path, 20, 512);
  ASSERT_TRUE(last);
  ASSERT_FALSE(last->empty());
  EXPECT_EQ(last->back(), "{\"n\":" + std::to_string(kLines - 1) + "}");
}

TEST(TranscriptInspectorClassify, NewestDecidingLineWins) {
  const std::string completed = R"({"type":"assistant","message":{"stop_reason":"end_turn","content":[]}})";
  const std::string toolUse = R"({"type":"assistant","message":{"stop_reason":"tool_use","content":[]}})";
  const std::string plainUser = R"({"type":"user","message":{"content":"hello"}})";
  const std::string interrupted =
      R"({"type":"user","message":{"content":[{"type":"text","text":"[Request interrupted by user for tool use]"}]}})";
  const struct {
    const char* name;
    Lines lines;
    TS want;
  } cases[] = {
      {"empty", {}, TS::activeOrUnknown},
      {"no JSON", {"not json", "[1,2]", "  "}, TS::activeOrUnknown},
      {"cursor aborted any case", {R"({"type":"turn_end","status":"ABORTED"})"}, TS::cancelled},
      {"cursor error with cancel", {R"({"type":"turn_end","error":"User CANCELLED it"})"}, TS::cancelled},
      {"cursor plain turn end", {R"({"type":"turn_end","status":"success"})"}, TS::completed},
      {"cursor type is exact", {R"({"type":"Turn_End"})"}, TS::activeOrUnknown},
      {"claude end_turn", {completed}, TS::completed},
      {"claude stop_sequence in capitals", {R"({"type":"Assistant","message":{"stop_reason":"STOP_SEQUENCE"}})"},
       TS::completed},
      {"newest tool_use beats older completion", {completed, toolUse}, TS::activeOrUnknown},
      {"user without marker does not decide", {completed, plainUser}, TS::completed},
      {"interrupt marker with further words", {completed, interrupted}, TS::cancelled},
      {"interrupt marker as text content", {R"({"type":"user","message":{"content":"[Request interrupted by user]"}})"},
       TS::cancelled},
      {"marker in another case does not count",
       {completed, R"({"type":"user","message":{"content":"[request interrupted by user]"}})"}, TS::completed},
      {"content list with a non-object", {completed, R"({"type":"user","message":{"content":[{"text":"[Request interrupted by user"},1]}})"},
       TS::completed},
      {"unknown stop reason does not decide", {completed, R"({"type":"assistant","message":{"stop_reason":"max_tokens"}})"},
       TS::completed},
  };
  for (const auto& c : cases) EXPECT_EQ(TranscriptInspector::classify(c.lines), c.want) << c.name;
}

TEST(TranscriptInspectorClassify, FileLevelOperations) {
  testsupport::TempDir dir;
  const auto done = dir.write("done.jsonl", R"({"type":"assistant","message":{"stop_reason":"end_turn"}})"
                                            "\n");
  const auto running = dir.write("running.jsonl", R"({"type":"assistant","message":{"stop_reason":"tool_use"}})"
                                                  "\n");
  // Stalls are suppressed only for a file whose last turn completed. No path, an empty path and a
  // missing file all give false.
  EXPECT_TRUE(TranscriptInspector::shouldSuppressStall(done.string()));
  EXPECT_FALSE(TranscriptInspector::shouldSuppressStall(running.string()));
  EXPECT_FALSE(TranscriptInspector::shouldSuppressStall(std::nullopt));
  EXPECT_FALSE(TranscriptInspector::shouldSuppressStall(std::string()));
  EXPECT_FALSE(TranscriptInspector::shouldSuppressStall((dir / "missing").string()));
  EXPECT_EQ(TranscriptInspector::lastTurnState(done.string(), 10), TS::completed);
  // Without a path, lastTurnState reports activeOrUnknown.
  EXPECT_EQ(TranscriptInspector::lastTurnState(std::nullopt, 10), TS::activeOrUnknown);

  // The real Claude Code transcript ends with an "end_turn" answer.
  EXPECT_EQ(TranscriptInspector::lastTurnState(
                testsupport::fixture("claude-code/ask-user-question/transcripts/453d6a63-bcff-4bb9-8f60-26d441ed3509.jsonl")
                    .string(),
                200),
            TS::completed);
}

TEST(TranscriptInspector, ModifiedAfter) {
  testsupport::TempDir dir;
  const auto p = dir.write("m.jsonl", "x\n");
  // The file stamp is converted to the system clock, the clock the moments passed to modifiedAfter
  // use.
  const auto mtime = std::chrono::file_clock::to_sys(fs::last_write_time(p));
  // The comparison is strict: the file counts as modified after a moment one second before its
  // stamp, but not after the stamp itself.
  EXPECT_TRUE(TranscriptInspector::modifiedAfter(p.string(), mtime - std::chrono::seconds(1)));
  EXPECT_FALSE(TranscriptInspector::modifiedAfter(p.string(), mtime));
  EXPECT_FALSE(TranscriptInspector::modifiedAfter(std::nullopt, mtime));
  EXPECT_FALSE(TranscriptInspector::modifiedAfter((dir / "missing").string(), mtime - std::chrono::hours(1)));
}

}  // namespace transcript_inspector_test
}  // namespace flarepost
