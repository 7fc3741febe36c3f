/*
 * Keeps confirmation ids in arrival order in one vector whose front is the active id. enqueue,
 * remove and removeAll change that vector, and remove reports the state afterwards so the caller
 * can show the next confirmation and the waiting count.
 */
#include "core/foundation/confirm_queue.h"

#include <algorithm>

namespace flarepost {

std::optional<std::string> ConfirmQueue::activeId() const {
  if (orderedIds.empty()) return std::nullopt;
  return orderedIds.front();
}

int ConfirmQueue::pendingCount() const { return orderedIds.empty() ? 0 : count() - 1; }

int ConfirmQueue::count() const { return static_cast<int>(orderedIds.size()); }

bool ConfirmQueue::enqueue(std::string_view id) {
  if (id.empty() || std::find(orderedIds.begin(), orderedIds.end(), id) != orderedIds.end()) return false;
  const bool wasEmpty = orderedIds.empty();
  orderedIds.emplace_back(id);
  // True only for the first id added to an empty queue: enqueue("a") then enqueue("b") returns
  // true, then false.
  return wasEmpty;
}

ConfirmQueue::Removal ConfirmQueue::remove(std::string_view id) {
  auto it = std::find(orderedIds.begin(), orderedIds.end(), id);
  if (it == orderedIds.end()) return Removal{false, false, activeId(), pendingCount()};
  const bool wasActive = it == orderedIds.begin();
  orderedIds.erase(it);
  return Removal{true, wasActive, activeId(), pendingCount()};
}

std::vector<std::string> ConfirmQueue::removeAll() {
  std::vector<std::string> all;
  all.swap(orderedIds);
  return all;
}

}  // namespace flarepost
