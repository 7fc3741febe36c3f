/*
 * Holds a fixed version string as a compile-time string view.
 */
#pragma once
#include <string_view>

namespace flarepost {

struct VireoVersion {
  static constexpr std::string_view value = "1.0.0";
};

}  // namespace flarepost
