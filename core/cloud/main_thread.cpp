/*
 * Routes tasks to the main thread through one process-wide State. Before a poster is installed,
 * post appends tasks to a deque that drain empties. After install, tasks go straight to the
 * poster. Tasks queued before install stay queued until drain runs.
 */
#include "core/cloud/main_thread.h"

#include <deque>
#include <mutex>

namespace flarepost {

namespace {

struct State {
  std::mutex mutex;
  std::function<void(MainThread::Task)> poster;
  std::deque<MainThread::Task> queue;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void MainThread::post(Task task) {
  State& s = state();
  std::function<void(Task)> poster;
  {
    std::lock_guard lock(s.mutex);
    if (!s.poster) {
      s.queue.push_back(std::move(task));
      return;
    }
    poster = s.poster;
  }
  // The poster is called outside the mutex, so a poster may call post or install without
  // deadlocking.
  poster(std::move(task));
}

void MainThread::install(std::function<void(Task)> poster) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.poster = std::move(poster);
}

std::size_t MainThread::drain() {
  State& s = state();
  std::size_t ran = 0;
  for (;;) {
    Task task;
    {
      std::lock_guard lock(s.mutex);
      if (s.queue.empty()) return ran;
      task = std::move(s.queue.front());
      s.queue.pop_front();
    }
    // Each task runs unlocked, so it may post more, and drain picks those up in the same call.
    // Empty tasks still count in the returned total.
    if (task) task();
    ++ran;
  }
}

}  // namespace flarepost
