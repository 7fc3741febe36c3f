#pragma once
// The arguments a command has not read yet. Each read removes what it took, so
// whatever is left when a command finishes was not used.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flarepost::cli {

class Args {
 public:
  explicit Args(std::vector<std::string> items) : items_(std::move(items)) {}

  // The element after the first occurrence of `name` that has one; both are removed.
  // The value is taken whatever it looks like ("--title --detail" gives "--detail").
  std::optional<std::string> arg(std::string_view name);
  // Every value of a repeated option, in the order found.
  std::vector<std::string> argMany(std::string_view name);
  // Removes the first element equal to `name`; true when there was one.
  bool flag(std::string_view name);

  bool empty() const { return items_.empty(); }
  const std::string& front() const { return items_.front(); }
  // Removes and returns the first element; empty when there is none.
  std::string takeFront();
  const std::vector<std::string>& items() const { return items_; }

 private:
  std::vector<std::string> items_;
};

}  // namespace flarepost::cli
