// harrow-cli as a user or an agent runs it: the real executable in a temporary HOME.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "platform/process.h"
#include "tests/support/test_daemon.h"

namespace cli_test {

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

CliRun harrow(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
  std::vector<std::string> argv{HARROW_BIN_HARROW_CLI};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::process::Options options;
  options.input = std::move(input);
  options.timeout = std::chrono::seconds(60);
  auto r = platform::process::run(argv, options);
  if (!r) {
    ADD_FAILURE() << "cannot start harrow-cli: " << r.error();
    return {};
  }
  return {r->exitCode, r->out, r->err};
}

TEST(Cli, VersionWords) {
  testsupport::DaemonHome home;
  for (const char* word : {"version", "-v", "--version"}) {
    CliRun r = harrow({word});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, "vireo 1.0.0\n") << word;
    EXPECT_EQ(r.err, "") << word;
  }
}

TEST(Cli, BridgeTakesItsInputAndAnswersNothing) {
  testsupport::DaemonHome home;
  CliRun r = harrow({"bridge", "--source", "cursor"}, std::string(200'000, 'x'));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST(Cli, NoCommandOrAnUnknownOnePrintsTheUsageScreen) {
  testsupport::DaemonHome home;
  for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"Version"}}) {
    CliRun r = harrow(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, flarepost::cli::usageText("harrow-cli") + "\n");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace cli_test
