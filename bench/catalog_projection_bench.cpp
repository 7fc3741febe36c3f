// The catalog projection and transcript find at growing sizes. Prints each time and
// the ratio of the largest to the smallest input: about the size ratio is linear.
// For find it also prints the ratio against a plain lower-cased byte search of the
// same words over the same text, the floor for any search.
//   catalog_projection_bench --long   find only, 1 to 20 MB, the sizes interleaved over 9
//                                     rounds, medians: the last column is the 20 MB time per
//                                     byte over the 1 MB one (1 is linear).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/catalog/agent_catalog_projection.h"
#include "core/history/transcript_find.h"

namespace {

using flarepost::AgentCatalogProjection;
using flarepost::AgentSession;
using flarepost::TranscriptFind;
using flarepost::WireSession;

// Keeps the fastest of the runs. The results are summed into a sink that is tested against
// SIZE_MAX, so the work cannot be optimised away, and the puts happens only if the sum is exactly
// that value.
double bestMs(const std::function<std::size_t()>& work, int runs = 5) {
  double best = 1e300;
  std::size_t sink = 0;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    sink += work();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  if (sink == static_cast<std::size_t>(-1)) std::puts("");
  return best;
}

struct ProjectionInput {
  std::vector<AgentSession> history;
  std::vector<WireSession> live;
  std::unordered_set<std::string> reply;
};

// Agent types cycle claude, codex, cursor. Every seventh cwd ends in "/sub/../" instead of "/",
// and there are 40 project numbers. Since types[i % 3] is claude exactly when i % 3 == 0, the
// reply set holds only Claude sessions, one in three.
ProjectionInput projectionInput(int sessions, int live) {
  ProjectionInput in;
  const AgentSession::AgentType types[] = {AgentSession::AgentType::claude, AgentSession::AgentType::codex,
                                           AgentSession::AgentType::cursor};
  for (int i = 0; i < sessions; ++i) {
    const auto type = types[i % 3];
    const std::string id = "019a7f3e-" + std::to_string(i);
    const std::string cwd = "/Users/me/projects/p" + std::to_string(i % 40) + (i % 7 ? "/" : "/sub/../");
    in.history.push_back(AgentSession{id, type, std::nullopt, cwd, 1.7e9 + i, 1.7e9 + 2 * i + 0.5,
                                      "Fix the thing " + std::to_string(i), "snippet", {},
                                      AgentSession::makeResumeCommand(type, id, cwd), std::nullopt, "model", false});
    if (i % 3 == 0) in.reply.insert(std::string(flarepost::rawValue(type)) + ":" + id);
  }
  for (int i = 0; i < live; ++i) {
    WireSession w;
    // Multiplying by 17 spreads the live rows. With the sizes in main there are n/20 of them, so
    // i×17 stays below n (for n=1250, 61×17=1037); the targets never wrap and are all distinct.
    const int target = (i * 17) % sessions;
    w.sessionId = "019a7f3e-" + std::to_string(target);
    // The wire type is picked from target % 3, the same rule that gave the history session its
    // type.
    w.agentType = target % 3 == 0 ? "claude-code" : target % 3 == 1 ? "codex" : "cursor-cli";
    w.phase = "processing";
    w.needsAttention = i % 5 == 0;
    in.live.push_back(std::move(w));
  }
  return in;
}

// Each turn cycles the four pieces until it holds at least 2000 bytes, and turns are added until
// the total reaches the request, so the text runs over by less than one turn. k carries across
// turns, so each turn starts with the piece where the previous one stopped.
std::vector<std::string> turnsOf(std::size_t bytes) {
  const std::string pieces[] = {
      "Let me look at the configuration loader first; the école test fails on ÉCOLE input. ",
      "I changed `parse_options` so that the parser handles the flag — see the diff below.\n",
      "User: can you also make the cache warm before the build? 🚀 Thanks!\n",
      "The naïve approach reads every file again; caching the résumé of each one avoids it. ",
  };
  std::vector<std::string> turns;
  std::size_t total = 0;
  std::size_t k = 0;
  while (total < bytes) {
    std::string turn;
    while (turn.size() < 2000) turn += pieces[k++ % 4];
    total += turn.size();
    turns.push_back(std::move(turn));
  }
  return turns;
}

// Lower-cased bytes searched for each word: what any search must at least do.
std::size_t plainSearch(const std::vector<std::string>& turns, const std::vector<std::string>& words) {
  std::size_t found = 0;
  for (const auto& turn : turns) {
    std::string low = turn;
    for (char& c : low) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    for (const auto& w : words)
      for (std::size_t at = low.find(w); at != std::string::npos; at = low.find(w, at + w.size())) ++found;
  }
  return found;
}

}  // namespace

// Find over growing transcripts, sizes interleaved round by round.
void longFind() {
  const std::string query = "Cache ecole PARSER";
  const std::vector<std::size_t> mbs = {1, 5, 10, 20};
  std::vector<std::vector<std::string>> inputs;
  for (std::size_t mb : mbs) inputs.push_back(turnsOf(mb * 1024 * 1024));
  std::vector<std::vector<double>> ms(mbs.size());
  // Every round runs each size once, so load changes during the run fall on all four sizes alike;
  // with 9 samples the median is index 4.
  for (int round = 0; round < 9; ++round) {
    for (std::size_t i = 0; i < mbs.size(); ++i) {
      ms[i].push_back(bestMs([&] { return TranscriptFind::hits(inputs[i], query).size(); }, 1));
    }
  }
  std::puts("TranscriptFind::hits, three words, medians of 9 interleaved rounds");
  std::vector<double> med;
  for (std::size_t i = 0; i < mbs.size(); ++i) {
    std::sort(ms[i].begin(), ms[i].end());
    med.push_back(ms[i][ms[i].size() / 2]);
    // Time per byte relative to 1 MB: a 20 MB median of 400 ms against 20 ms at 1 MB gives
    // (400/20)/20 = 1.00, which is linear.
    std::printf("  %2zu MB: %8.2f ms   per-byte time against 1 MB: %.2f\n", mbs[i], med[i],
                (med[i] / med[0]) / static_cast<double>(mbs[i]));
  }
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--long") {
    longFind();
    return 0;
  }
  std::puts("AgentCatalogProjection::make");
  double first = 0;
  int firstN = 0;
  // Sizes double, with n/20 live rows each (62, 125, 250, 500); the first size is the baseline, so
  // linear shows as n / firstN.
  for (const int n : {1250, 2500, 5000, 10000}) {
    const ProjectionInput in = projectionInput(n, n / 20);
    const double ms = bestMs([&] { return AgentCatalogProjection::make(in.history, in.live, in.reply, {}).size(); });
    if (first == 0) {
      first = ms;
      firstN = n;
    }
    std::printf("  %6d sessions, %4d live: %8.2f ms   ratio to %d: %.2f (linear: %.1f)\n", n, n / 20, ms, firstN,
                ms / first, static_cast<double>(n) / firstN);
  }

  std::puts("TranscriptFind::hits, three words");
  const std::string query = "Cache ecole PARSER";
  const std::vector<std::string> words = {"cache", "ecole", "parser"};
  first = 0;
  // The same query is run over each size, and the plain search over the same turns gives the floor
  // ratio.
  for (const std::size_t mb : {1, 2, 5, 10}) {
    const auto turns = turnsOf(mb * 1024 * 1024);
    const double ms = bestMs([&] { return TranscriptFind::hits(turns, query).size(); }, 3);
    const double plain = bestMs([&] { return plainSearch(turns, words); }, 3);
    if (first == 0) first = ms;
    std::printf("  %2zu MB: %8.2f ms   ratio to 1 MB: %.2f (linear: %zu)   against a plain byte search: %.1fx\n", mb,
                ms, ms / first, mb, ms / plain);
  }
  return 0;
}
