// An agent's per-project folder name turned back into a path, over a small made-up
// folder tree instead of the real file system.
#include "core/foundation/encoded_path_decoder.h"
#include "tests/fuzz/fuzz_support.h"

using flarepost::EncodedPathDecoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lister = [](const std::filesystem::path& folder) -> std::vector<std::string> {
    const std::string f = folder.string();
    if (f == "/") return {"Users", "tmp", "a-b", "a"};
    if (f == "/Users") return {"me", "m e", "me.x"};
    if (f == "/Users/me") return {"proj", "proj-2", "项目", ".hidden"};
    if (f == "/a") return {"b", "b-c"};
    return {};
  };
  const std::string_view input = fuzz_support::text(data, size);
  (void)EncodedPathDecoder::decode(input, lister);
  (void)EncodedPathDecoder::encodeSegment(input);
  return 0;
}
