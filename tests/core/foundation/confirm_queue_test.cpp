#include "core/foundation/confirm_queue.h"

#include <gtest/gtest.h>

namespace flarepost {
namespace confirm_queue_test {

using Removal = ConfirmQueue::Removal;

TEST(ConfirmQueue, EmptyQueue) {
  ConfirmQueue q;
  EXPECT_EQ(q.activeId(), std::nullopt);
  EXPECT_EQ(q.pendingCount(), 0);
  EXPECT_EQ(q.count(), 0);
  EXPECT_EQ(q.remove("a"), (Removal{false, false, std::nullopt, 0}));
  EXPECT_TRUE(q.removeAll().empty());
  EXPECT_EQ(q, ConfirmQueue());
}

TEST(ConfirmQueue, EnqueueKeepsOrderAndRejectsDuplicatesAndEmpty) {
  ConfirmQueue q;
  EXPECT_TRUE(q.enqueue("a"));
  EXPECT_FALSE(q.enqueue("b"));
  EXPECT_FALSE(q.enqueue("a"));
  EXPECT_FALSE(q.enqueue(""));
  EXPECT_EQ(q.count(), 2);
  EXPECT_EQ(q.activeId(), "a");
  EXPECT_EQ(q.pendingCount(), 1);
  EXPECT_EQ(q.removeAll(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(q.count(), 0);
  EXPECT_TRUE(q.enqueue("c"));  // empty again: the next one is active at once
}

TEST(ConfirmQueue, RemovalPromotesNextOldest) {
  ConfirmQueue q;
  q.enqueue("a");
  q.enqueue("b");
  q.enqueue("c");
  struct Step {
    const char* id;
    Removal expected;
  };
  const Step steps[] = {
      {"b", {true, false, "a", 1}},
      {"a", {true, true, "c", 0}},
      {"zzz", {false, false, "c", 0}},
      {"A", {false, false, "c", 0}},  // ids compare exactly
      {"c", {true, true, std::nullopt, 0}},
      {"c", {false, false, std::nullopt, 0}},
  };
  for (const auto& s : steps) EXPECT_EQ(q.remove(s.id), s.expected) << s.id;
}

}  // namespace confirm_queue_test
}  // namespace flarepost
