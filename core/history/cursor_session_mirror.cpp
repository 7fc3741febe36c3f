/*
 * Holds a per-session cache of Cursor events and hands out deltas. refresh throttles by interval
 * and by input fingerprint, runs the loader outside the lock, then lets merge reconcile the load
 * with what is stored. merge keeps each known id's seq and gives new ids seqs past latestSeq.
 * events returns everything past a given seq. injectEvent, resolveAskUser and markAskUserAnswered
 * edit stored events under the same lock, and the latter two raise latestSeq.
 */
#include "core/history/cursor_session_mirror.h"

#include <algorithm>
#include <set>

#include "platform/clock.h"

namespace flarepost {

namespace {

constexpr std::int64_t kDefaultLimit = 400;

// askUser events with this id prefix survive a reload that no longer contains them; other stored
// events missing from a load are dropped.
bool isKeptQuestion(const WireSessionEvent& e) {
  return e.kind == WireSessionEventKind::askUser && e.id.starts_with("cursor-ask:");
}

}  // namespace

CursorSessionMirror::CursorSessionMirror()
    : CursorSessionMirror(
          1.0,
          [](const std::string& sessionId, const std::optional<std::string>& transcriptPath) {
            return CursorSessionMirrorSource::load(sessionId, transcriptPath, kDefaultLimit);
          },
          [] { return Clock::now(); },
          [](const std::optional<std::string>& transcriptPath) {
            return CursorSessionMirrorSource::inputFingerprint(transcriptPath);
          }) {}

CursorSessionMirror::CursorSessionMirror(double minimumRefreshInterval, Loader loader, Now now,
                                         Fingerprint inputFingerprint)
    : minimumRefreshInterval_(minimumRefreshInterval),
      loader_(std::move(loader)),
      now_(std::move(now)),
      inputFingerprint_(std::move(inputFingerprint)) {}

std::vector<WireSessionEvent> CursorSessionMirror::refresh(const std::string& sessionId,
                                                           const std::optional<std::string>& transcriptPath,
                                                           bool ignoringThrottle) {
  const auto now = now_();
  // local is a copy of the session's refresh state used across the unlocked phases; it is written
  // back before this lock is released.
  RefreshState local;
  {
    std::lock_guard guard(lock_);
    auto found = refreshStates_.find(sessionId);
    if (found != refreshStates_.end()) local = found->second;
    // A refresh of a session that is already loading returns nothing rather than loading twice.
    if (local.inFlight) return {};
    if (!ignoringThrottle && local.lastCheckedAt) {
      const double elapsed = platform::clock::secondsBetween(*local.lastCheckedAt, now);
      // A clock that went backwards does not throttle.
      if (elapsed >= 0 && elapsed < minimumRefreshInterval_) return {};
    }
    // inFlight and lastCheckedAt are set before the unlocked work, so throttling counts from the
    // start of this attempt even when the load later fails.
    local.inFlight = true;
    local.lastCheckedAt = now;
    refreshStates_[sessionId] = local;
  }

  // Fingerprinting touches the file system, so it runs outside the lock.
  const std::string fingerprint = inputFingerprint_(transcriptPath);
  {
    std::lock_guard guard(lock_);
    // try_emplace finds the entry again, inserting the local copy if it is absent, because the map
    // may have changed while unlocked.
    RefreshState& state = refreshStates_.try_emplace(sessionId, local).first->second;
    // An unchanged fingerprint skips the load only once the session is stored; ignoringThrottle
    // forces a load even then.
    if (!ignoringThrottle && sessions_.contains(sessionId) && state.lastFingerprint == fingerprint) {
      state.inFlight = false;
      return {};
    }
  }

  auto loaded = loader_(sessionId, transcriptPath);

  std::lock_guard guard(lock_);
  RefreshState& state = refreshStates_.try_emplace(sessionId, local).first->second;
  state.inFlight = false;
  // A failed read keeps what is stored and leaves the fingerprint unrecorded, so the
  // next refresh loads again.
  if (!loaded) return {};
  // The fingerprint is recorded only after a successful load, and merge runs while this lock is
  // still held.
  state.lastFingerprint = fingerprint;
  return merge(std::move(*loaded));
}

// Runs with lock_ held. Returns what a client has not yet seen in this form: all events on a first
// load, otherwise new ids and ids whose content changed.
std::vector<WireSessionEvent> CursorSessionMirror::merge(MirroredCursorSession loaded) {
  auto stored = sessions_.find(loaded.sessionId);
  if (stored == sessions_.end()) {
    // A first load keeps the loader's numbering; the MirroredCursorSession constructor already set
    // latestSeq from the last event.
    std::vector<WireSessionEvent> result = loaded.events;
    sessions_.emplace(loaded.sessionId, std::move(loaded));
    return result;
  }
  const MirroredCursorSession& previous = stored->second;
  std::map<std::string, const WireSessionEvent*> previousById;
  for (const auto& e : previous.events) previousById.emplace(e.id, &e);
  std::set<std::string> loadedIds;
  for (const auto& e : loaded.events) loadedIds.insert(e.id);

  // New ids continue after the stored latestSeq. With latestSeq 10 and two unseen ids in the load,
  // they get 11 and 12 in load order.
  std::int64_t counter = previous.latestSeq;
  std::vector<WireSessionEvent> kept;
  std::vector<WireSessionEvent> result;
  kept.reserve(loaded.events.size());
  for (auto& e : loaded.events) {
    auto known = previousById.find(e.id);
    if (known == previousById.end()) {
      e.seq = ++counter;
      result.push_back(e);
      kept.push_back(std::move(e));
      continue;
    }
    const WireSessionEvent& before = *known->second;
    // A known id keeps its original seq, whatever position the loader numbered it at.
    e.seq = before.seq;
    // An answered question stays answered when the transcript still shows it open.
    if (before.kind == WireSessionEventKind::askUser && before.answered == true &&
        e.kind == WireSessionEventKind::askUser && e.answered != true) {
      e.answered = true;
      if (!e.status) e.status = before.status;
    }
    // Only changed events are reported, judged by WireSessionEvent equality after the seq and
    // answered flag are restored.
    if (!(e == before)) result.push_back(e);
    kept.push_back(std::move(e));
  }
  // Stored events absent from this load are dropped, except askUser events that isKeptQuestion
  // accepts; those are appended with their old seq.
  for (const auto& e : previous.events) {
    if (isKeptQuestion(e) && !loadedIds.contains(e.id)) kept.push_back(e);
  }
  // Sorting by seq puts appended questions back in place, with id breaking ties.
  std::stable_sort(kept.begin(), kept.end(), [](const WireSessionEvent& a, const WireSessionEvent& b) {
    if (a.seq != b.seq) return a.seq < b.seq;
    return a.id < b.id;
  });
  const std::int64_t latest = std::max(previous.latestSeq, counter);
  loaded.events = std::move(kept);
  loaded.latestSeq = latest;
  stored->second = std::move(loaded);
  return result;
}

// Returns the stored events whose seq is above sinceSeq, in stored order. snapshot is true for a
// sinceSeq below 1. An unknown session gives no events and latest 0.
CursorSessionMirror::Since CursorSessionMirror::events(const std::string& sessionId, std::int64_t sinceSeq) {
  std::lock_guard guard(lock_);
  Since out;
  auto stored = sessions_.find(sessionId);
  if (stored == sessions_.end()) return out;
  for (const auto& e : stored->second.events) {
    if (e.seq > sinceSeq) out.events.push_back(e);
  }
  out.latest = stored->second.latestSeq;
  out.snapshot = sinceSeq < 1;
  return out;
}

std::optional<WireSessionEvent> CursorSessionMirror::injectEvent(const std::string& sessionId,
                                                                 const WireSessionEvent& event) {
  std::lock_guard guard(lock_);
  // A session never refreshed is created empty with latestSeq 0, so its first injected event gets
  // seq 1. A later refresh merges against it, and injected events the load lacks are dropped
  // unless isKeptQuestion accepts them.
  auto stored = sessions_.try_emplace(sessionId, MirroredCursorSession(sessionId, std::nullopt, std::nullopt, {}))
                    .first;
  MirroredCursorSession& session = stored->second;
  for (const auto& e : session.events) {
    // A duplicate id makes injection idempotent: the stored copy comes back and nothing is
    // renumbered.
    if (e.id == event.id) return e;
  }
  WireSessionEvent added = event;
  added.sessionId = sessionId;
  added.seq = ++session.latestSeq;
  session.events.push_back(added);
  return added;
}

std::optional<CursorSessionMirror::Resolved> CursorSessionMirror::resolveAskUser(const std::string& sessionId,
                                                                                 const std::string& eventId,
                                                                                 const std::string& status) {
  std::lock_guard guard(lock_);
  auto stored = sessions_.find(sessionId);
  if (stored == sessions_.end()) return std::nullopt;
  MirroredCursorSession& session = stored->second;
  for (auto& e : session.events) {
    if (e.id != eventId || e.kind != WireSessionEventKind::askUser) continue;
    e.answered = true;
    e.status = status;
    // Only latestSeq moves; the event keeps its own seq, and the result carries the new latest.
    ++session.latestSeq;
    return Resolved{e, session.latestSeq};
  }
  return std::nullopt;
}

void CursorSessionMirror::markAskUserAnswered(const std::string& sessionId) {
  std::lock_guard guard(lock_);
  auto stored = sessions_.find(sessionId);
  if (stored == sessions_.end()) return;
  bool changed = false;
  for (auto& e : stored->second.events) {
    if (e.kind == WireSessionEventKind::askUser && e.answered != true) {
      e.answered = true;
      changed = true;
    }
  }
  // latestSeq rises by one at most, however many questions were closed.
  if (changed) ++stored->second.latestSeq;
}

}  // namespace flarepost
