/*
 * Consumes command-line items one lookup at a time: each read removes what it matched from items_,
 * so later reads and the final leftover check see only what no read took.
 */
#include "cli/args.h"

namespace flarepost::cli {

std::optional<std::string> Args::arg(std::string_view name) {
  // The bound skips a name in last position, so a value-less trailing option stays in items_.
  for (std::size_t i = 0; i + 1 < items_.size(); ++i) {
    if (items_[i] != name) continue;
    std::string value = std::move(items_[i + 1]);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i), items_.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    return value;
  }
  return std::nullopt;
}

std::vector<std::string> Args::argMany(std::string_view name) {
  std::vector<std::string> values;
  while (auto v = arg(name)) values.push_back(std::move(*v));
  return values;
}

bool Args::flag(std::string_view name) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (*it == name) {
      items_.erase(it);
      return true;
    }
  }
  return false;
}

std::string Args::takeFront() {
  if (items_.empty()) return {};
  std::string first = std::move(items_.front());
  items_.erase(items_.begin());
  return first;
}

}  // namespace flarepost::cli
