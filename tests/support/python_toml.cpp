/*
 * Starts python3 once for all files; its script prints each file's tomllib result as one JSON line
 * with sorted keys, and the lines are parsed back in file order. A failed run is reported through
 * EXPECT_TRUE, and lines printed before the failure are still parsed.
 */
#include "tests/support/python_toml.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"

namespace testsupport {

std::vector<platform::json::Json> tomlAsJson(const std::vector<std::filesystem::path>& files) {
  std::vector<std::string> argv{"/usr/bin/python3", "-c",
                                "import json,sys,tomllib\nfor p in sys.argv[1:]:\n"
                                "  print(json.dumps(tomllib.load(open(p,'rb')),sort_keys=True))"};
  for (const auto& f : files) argv.push_back(f.string());
  auto r = platform::process::run(argv);
  EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error());
  std::vector<platform::json::Json> out;
  if (!r) return out;
  std::size_t i = 0;
  while (i < r->out.size()) {
    std::size_t nl = r->out.find('\n', i);
    out.push_back(platform::json::Json::parse(r->out.substr(i, nl - i)));
    // The last line may lack a line feed; npos then ends the loop after it.
    i = nl == std::string::npos ? r->out.size() : nl + 1;
  }
  return out;
}

}  // namespace testsupport
