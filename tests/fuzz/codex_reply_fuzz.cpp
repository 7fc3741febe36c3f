// The app-server client drops lines that cannot be its reply before parsing them: the
// screen must never drop the reply itself, whatever escapes or spacing the line uses.
#include <limits>

#include "core/control/codex_cli.h"
#include "tests/fuzz/fuzz_support.h"

using namespace flarepost;
namespace json = platform::json;

namespace {

std::optional<json::Json> replyReadingEveryLine(std::string_view line, std::int64_t id) {
  auto j = json::parse(line);
  if (!j || !j->is_object() || j->contains("method")) return std::nullopt;
  auto it = j->find("id");
  if (it == j->end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() ? id < 0 || it->get<std::uint64_t>() != static_cast<std::uint64_t>(id)
                               : it->get<std::int64_t>() != id)
    return std::nullopt;
  return j;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const std::string& line : fuzz_support::lines(fuzz_support::text(data, size))) {
    for (std::int64_t id : {std::int64_t{0}, std::int64_t{1}, std::int64_t{7}, std::int64_t{-1},
                            std::numeric_limits<std::int64_t>::max()}) {
      const auto expected = replyReadingEveryLine(line, id);
      FUZZ_CHECK(codex_app_server::replyIn(line, id) == expected);
      if (expected) FUZZ_CHECK(codex_app_server::mayBeReply(line));
    }
  }
  return 0;
}
