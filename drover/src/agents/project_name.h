#pragma once
#include <string>
#include <string_view>

namespace vireo_drover::agents {

// The last component of a working directory ("/a/b/" gives "b"); a path made only of
// separators or white space comes back unchanged.
std::string project_name_from_path(std::string_view path);

}  // namespace vireo_drover::agents
