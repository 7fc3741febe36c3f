/*
 * Keeps one process-wide sink behind a mutex. write copies the shared pointer under the lock and
 * calls the sink outside it, so a sink replaced mid-call stays alive until that call returns.
 */
#include "drover/src/log.h"

#include <memory>
#include <mutex>

namespace vireo_drover::log {

namespace {
std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const Sink>& sinkSlot() {
  static std::shared_ptr<const Sink> slot;
  return slot;
}
}  // namespace

void set_sink(Sink sink) {
  // Built before locking, so the lock covers only the swap.
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sinkMutex());
  sinkSlot() = std::move(next);
}

void write(Level level, std::string_view target, std::string_view text) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(sinkMutex());
    sink = sinkSlot();
  }
  if (!sink) return;
  try {
    (*sink)(level, target, text);
  } catch (...) {
    // A failing sink must not take the hub down.
  }
}

}  // namespace vireo_drover::log
