#pragma once
// Path texts as other tools record them: the standard form of a path, and the
// path of a file URL. Pure text work; only the "/private" rule looks at the disk.
#include <optional>
#include <string>
#include <string_view>

namespace platform::pathtext {

// A leading tilde expanded, empty and "." components removed, ".." resolved
// without following links, no trailing slash ("/" stays "/"), and a leading
// "/private" dropped when the rest exists (macOS's /private/tmp, /private/var).
std::string standardize(std::string_view path);

// The percent-decoded path of a "file:" URL (scheme in any case, host ignored,
// query and fragment cut off); nullopt for other schemes, bad escapes, an empty
// path or a path that is not UTF-8.
std::optional<std::string> fileUrlPath(std::string_view url);

}  // namespace platform::pathtext
