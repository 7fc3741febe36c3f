#include "drover/src/agents/toml_hooks.h"

#include <algorithm>

#include "drover/src/agents/hook_manager.h"
#include "platform/toml_lines.h"

namespace vireo_drover::agents::toml_hooks {

namespace {

using platform::toml::Line;
using platform::toml::LineKind;

bool toml_is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && toml_is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && toml_is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  for (;;) {
    std::size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(i));
      return out;
    }
    out.push_back(text.substr(i, nl - i));
    i = nl + 1;
  }
}

bool is_marker_line(std::string_view line) {
  std::string_view t = trim(line);
  if (t.empty() || t.front() != '#') return false;
  while (!t.empty() && t.front() == '#') t.remove_prefix(1);
  while (!t.empty() && toml_is_space(t.front())) t.remove_prefix(1);
  for (std::string_view m : {"--- dune-atoll Kimi hooks START", "--- dune-atoll Kimi hooks END",
                             "--- dune-atoll Kimi hooks removed"})
    if (t.starts_with(m)) return true;
  return false;
}

bool is_header(const Line& l) { return l.kind != LineKind::continuation && l.bracket; }

bool is_hooks_array_header(const Line& l) {
  return l.kind == LineKind::arrayTable && l.key == std::vector<std::string>{"hooks"};
}

std::optional<std::uint64_t> parse_timeout(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The values of one table's lines (header excluded); the last of each key wins.
TomlHookEntry read_entry(const std::vector<Line>& lines, std::size_t begin, std::size_t end) {
  TomlHookEntry e;
  for (std::size_t i = begin; i < end; ++i) {
    const Line& l = lines[i];
    if (l.kind != LineKind::keyValue || l.key.size() != 1) continue;
    const std::string& key = l.key[0];
    if (key == "timeout") {
      e.timeout = parse_timeout(l.value);
      continue;
    }
    if (key != "event" && key != "matcher" && key != "command") continue;
    // A multi-line string continues on the following lines.
    std::string raw = l.body.substr(l.valueOffset);
    for (std::size_t j = i + 1; j < end && lines[j].kind == LineKind::continuation; ++j) raw += "\n" + lines[j].body;
    auto value = platform::toml::decodeString(raw);
    if (key == "event") e.event = value.value_or("");
    else if (key == "matcher") e.matcher = value;
    else e.command = value.value_or("");
  }
  return e;
}

}  // namespace

bool is_hub_made_command(std::string_view command) {
  if (hook_manager::is_bridge_command(command)) return true;
  // The dune-atoll bridge's tables: the program they run (after env and assignments) is that
  // bridge; a user's command that merely names it stays.
  std::size_t i = 0;
  auto next_word = [&] {
    while (i < command.size() && toml_is_space(command[i])) ++i;
    const std::size_t start = i;
    while (i < command.size() && !toml_is_space(command[i])) ++i;
    std::string_view word = command.substr(start, i - start);
    while (!word.empty() && (word.front() == '\'' || word.front() == '"')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == '\'' || word.back() == '"')) word.remove_suffix(1);
    return word;
  };
  std::string_view program = next_word();
  while (program == "env" || program == "/usr/bin/env" || program.find('=') != std::string_view::npos)
    program = next_word();
  const std::size_t slash = program.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  return name == "dune-atoll-bridge" || program.starts_with(".dune-atoll/bin/") ||
         program.find("/.dune-atoll/bin/") != std::string_view::npos;
}

std::optional<ConflictingKey> detect_conflicting_hooks_key(std::string_view text) {
  // Byte-order marks at the start of a line are no part of what follows.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  std::string cleaned;
  cleaned.reserve(text.size());
  bool first = true;
  for (auto line : split_lines(text)) {
    while (line.starts_with(kBom)) line.remove_prefix(kBom.size());
    if (!first) cleaned += '\n';
    cleaned += line;
    first = false;
  }
  auto doc = platform::toml::scan(cleaned);
  bool top_level = true;
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    const Line& l = doc.lines[i];
    if (l.kind == LineKind::table || l.kind == LineKind::arrayTable) {
      top_level = false;
      if (l.kind == LineKind::table && !l.key.empty() && l.key[0] == "hooks")
        return ConflictingKey{i + 1, l.key.size() == 1 ? "[hooks]" : "[hooks."};
      continue;
    }
    if (top_level && l.kind == LineKind::keyValue && l.key == std::vector<std::string>{"hooks"})
      return ConflictingKey{i + 1, "hooks ="};
  }
  return std::nullopt;
}

std::vector<Segment> parse_segments(std::string_view text) {
  auto doc = platform::toml::scan(text);
  const auto& lines = doc.lines;
  std::vector<Segment> out;
  std::vector<std::string> pending;
  auto flush_text = [&] {
    if (pending.empty()) return;
    Segment s;
    for (std::size_t k = 0; k < pending.size(); ++k) s.text += (k ? "\n" : "") + pending[k];
    out.push_back(std::move(s));
    pending.clear();
  };
  std::size_t i = 0;
  while (i < lines.size()) {
    if (!is_hooks_array_header(lines[i])) {
      pending.push_back(lines[i].text());
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < lines.size() && !is_header(lines[end])) ++end;
    // Blank and comment lines after the last value belong to what follows.
    std::size_t last = end;
    while (last > i + 1 && (lines[last - 1].kind == LineKind::blank || lines[last - 1].kind == LineKind::comment))
      --last;
    flush_text();
    Segment hook;
    hook.kind = Segment::Kind::hook;
    for (std::size_t k = i; k < last; ++k) hook.text += (k > i ? "\n" : "") + lines[k].text();
    hook.entry = read_entry(lines, i + 1, last);
    out.push_back(std::move(hook));
    for (std::size_t k = last; k < end; ++k) pending.push_back(lines[k].text());
    i = end;
  }
  flush_text();
  return out;
}

std::string render_hook(const TomlHookEntry& entry) {
  using platform::toml::basicString;
  std::string out = "[[hooks]]\nevent = " + basicString(entry.event) + "\n";
  if (entry.matcher) out += "matcher = " + basicString(*entry.matcher) + "\n";
  out += "command = " + basicString(entry.command) + "\n";
  if (entry.timeout) out += "timeout = " + std::to_string(*entry.timeout) + "\n";
  return out;
}

std::string end_marker(std::string_view marker) { return "end of " + std::string(marker); }

std::string rebuild(const std::vector<Segment>& segments, const std::vector<TomlHookEntry>& entries,
                    std::string_view marker) {
  // The file's lines (carriage returns kept), each flagged when it belongs to a hub-made table.
  std::vector<std::string_view> lines;
  std::vector<bool> drop;
  std::string original;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    original += (k ? "\n" : "") + segments[k].text;
    const bool hub = segments[k].kind == Segment::Kind::hook && is_hub_made_command(segments[k].entry.command);
    for (auto l : split_lines(segments[k].text)) {
      lines.push_back(l);
      drop.push_back(hub);
    }
  }
  bool removed = std::find(drop.begin(), drop.end(), true) != drop.end();
  const std::size_t n = lines.size();
  // A byte-order mark that begins the file is no part of its first line, and stays first
  // whatever becomes of that line.
  std::string_view mark;
  if (n > 0 && lines[0].starts_with(platform::toml::byteOrderMark)) {
    mark = platform::toml::byteOrderMark;
    lines[0].remove_prefix(mark.size());
  }
  // Marker lines are comments: the same words inside a string or an array are the user's.
  const auto scanned = platform::toml::scan(original);
  auto is_comment = [&](std::size_t i) { return scanned.lines[i].kind == LineKind::comment; };
  auto is_blank = [&](std::size_t i) { return trim(lines[i]).empty(); };
  // A line of nothing but its break: what the install puts before its block.
  auto is_break = [&](std::size_t i) { return lines[i].empty() || lines[i] == "\r"; };
  const std::string begin = "# " + std::string(marker);
  const std::string end = "# " + end_marker(marker);
  std::vector<std::pair<std::size_t, std::size_t>> blocks;  // first and last line of each
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_comment(i) || trim(lines[i]) != begin) continue;
    removed = true;
    std::size_t j = i + 1;
    while (j < n && !(is_comment(j) && (trim(lines[j]) == end || trim(lines[j]) == begin))) ++j;
    if (j < n && trim(lines[j]) == end) {
      for (std::size_t k = i; k <= j; ++k) drop[k] = true;
      blocks.emplace_back(i, j);
      i = j;
    } else {
      // An earlier release wrote no end line (its tables go by their command), and an
      // empty line before its marker.
      drop[i] = true;
      if (i > 0 && !drop[i - 1] && is_break(i - 1)) drop[i - 1] = true;
    }
  }
  // The dune-atoll bridge's marker comments (and the blank line after each) go on migration.
  for (std::size_t i = 0; i < n; ++i) {
    if (drop[i] || !is_comment(i) || !is_marker_line(lines[i])) continue;
    removed = true;
    drop[i] = true;
    if (i + 1 < n && !drop[i + 1] && is_blank(i + 1) && i + 2 < n) drop[++i] = true;
  }
  if (!removed && entries.empty()) return original;

  // The break the install put before a block. With nothing of the user's after the block it
  // ended the user's last line (or made the empty line after it): the line feed after the
  // block and the one before it go, and the carriage return of a CRLF block. Elsewhere only
  // a line of nothing but the break is surely ours.
  std::vector<bool> cut_cr(n, false);
  for (auto [i, j] : blocks) {
    if (i == 0 || drop[i - 1]) continue;
    bool at_end = true;
    for (std::size_t k = j + 1; k < n && at_end; ++k) at_end = drop[k] || (k + 1 == n && lines[k].empty());
    if (!at_end) {
      if (is_break(i - 1)) drop[i - 1] = true;
      continue;
    }
    if (j + 1 < n) drop[n - 1] = true;
    cut_cr[i - 1] = lines[i].ends_with('\r');
  }

  std::string out(mark);
  bool first = true;
  for (std::size_t i = 0; i < n; ++i) {
    if (drop[i]) continue;
    std::string_view l = lines[i];
    if (cut_cr[i] && l.ends_with('\r')) l.remove_suffix(1);
    if (!first) out += '\n';
    out += l;
    first = false;
  }
  if (entries.empty()) return out;

  // New lines follow the user's own line ends; the same text gives the same choice, so a
  // second install writes what the first did.
  const std::size_t first_nl = out.find('\n');
  const bool crlf = first_nl != std::string::npos && first_nl > 0 && out[first_nl - 1] == '\r';
  const std::string eol = crlf ? "\r\n" : "\n";
  // A blank line parts the block from the user's text; a last line without its break gets one.
  if (out.size() > mark.size()) out += eol;
  out += begin + eol;
  for (const auto& e : entries) {
    const std::string table = render_hook(e);
    for (auto l : split_lines(table))
      if (!l.empty()) out += std::string(l) + eol;
  }
  out += end + eol;
  return out;
}

}  // namespace vireo_drover::agents::toml_hooks
