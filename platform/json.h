#pragma once
// The JSON value type and the functions every reader and writer needs, over nlohmann::json
// (object keys stay sorted). Only nlohmann's forward declarations come in here, so that
// headers stay light; a .cpp file that works with values includes platform/json_full.h.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace platform::json {

using Json = nlohmann::json;

// A record that does not decode. `what()` names the key path and the reason.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses text; nullopt when it is not JSON (a raw NUL byte is never JSON), or when it
// nests deeper than real formats do. Never throws.
std::optional<Json> parse(std::string_view text) noexcept;
// Parses and names the reason on failure.
std::expected<Json, std::string> parseOrError(std::string_view text) noexcept;
// Whether parse() refuses the text for its nesting alone.
bool nestedTooDeep(std::string_view text) noexcept;
// Compact text (sorted keys, no white space). Invalid UTF-8 is replaced, never thrown.
std::string compact(const Json& j);
// Pretty text with two-space indentation and sorted keys.
std::string pretty(const Json& j);

// The text of compact() (or pretty()) handed to `sink` piece by piece, never built whole;
// the sink returns false to stop. False when the sink stopped it.
bool write(const Json& j, bool pretty, const std::function<bool(std::string_view)>& sink);
// The longest start of compact() (or pretty()) within maxBytes that ends on a whole UTF-8
// character; `whole` tells whether that is all of it. Costs at most about maxBytes.
std::string writePrefix(const Json& j, bool pretty, std::size_t maxBytes, bool* whole = nullptr);

// Small readers for other tools' loosely typed JSON: nullopt unless the key holds that type.
std::optional<std::string> getString(const Json& obj, std::string_view key);
std::optional<std::int64_t> getInt(const Json& obj, std::string_view key);
std::optional<double> getNumber(const Json& obj, std::string_view key);
std::optional<bool> getBool(const Json& obj, std::string_view key);
const Json* getObject(const Json& obj, std::string_view key);
const Json* getArray(const Json& obj, std::string_view key);

}  // namespace platform::json
