#pragma once
// The confirmations open at once, oldest first: the first is shown (active),
// the others wait. A plain value; its owner serialises changes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flarepost {

class ConfirmQueue {
 public:
  struct Removal {
    bool removed = false;
    bool wasActive = false;
    std::optional<std::string> nextActiveId;
    int pendingCount = 0;
    bool operator==(const Removal&) const = default;
  };

  ConfirmQueue() = default;
  bool operator==(const ConfirmQueue&) const = default;

  std::optional<std::string> activeId() const;
  int pendingCount() const;  // waiting behind the active one; 0 when empty
  int count() const;

  // False for an empty or already queued id; true when the id was added and became active.
  bool enqueue(std::string_view id);
  Removal remove(std::string_view id);
  // Every id in order; the queue is empty afterwards.
  std::vector<std::string> removeAll();

 private:
  std::vector<std::string> orderedIds;
};

}  // namespace flarepost
