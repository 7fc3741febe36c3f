// Apart from the other row helpers: it is the only one that needs the simdjson reader, and
// a hook executable that uses the others must not load that library at every start.
#include "core/detection/transcript_rows.h"
#include "platform/json_line.h"

namespace flarepost::transcript_rows {

namespace json = platform::json;

std::optional<Json> parseRowShaped(std::string_view line, const platform::json::Shape& shape) {
  Json row;
  switch (json::parseRecordShaped(line, nullptr, shape, row)) {
    case json::FastRecord::built:
      if (!row.is_object()) return std::nullopt;
      return row;
    case json::FastRecord::skipped:
      return std::nullopt;
    case json::FastRecord::unknown:
      break;
  }
  return parseRow(line);
}

}  // namespace flarepost::transcript_rows
