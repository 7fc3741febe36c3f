#pragma once
// Leveled log records of the hub. Nothing is printed unless the host installs a sink.
#include <functional>
#include <string>
#include <string_view>

namespace vireo_drover::log {

enum class Level { error, warn, info, debug };

using Sink = std::function<void(Level, std::string_view target, std::string_view text)>;

// Replaces the sink (an empty function removes it). Safe from any thread.
void set_sink(Sink sink);
void write(Level level, std::string_view target, std::string_view text);

inline void error(std::string_view target, std::string_view text) { write(Level::error, target, text); }
inline void warn(std::string_view target, std::string_view text) { write(Level::warn, target, text); }
inline void info(std::string_view target, std::string_view text) { write(Level::info, target, text); }

}  // namespace vireo_drover::log
