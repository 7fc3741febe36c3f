/*
 * Checks how the hook endpoint, a Unix socket path and a TCP port, is chosen from two optional
 * values and a user id, and that current() reads those values from DROVER_HOOK_SOCKET and
 * DROVER_HOOK_PORT.
 */
#include "drover/src/hook_endpoint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace hook_endpoint_test {

using namespace vireo_drover;
using testsupport::ScopedEnv;

TEST(HookEndpoint, VariablesOrDefaults) {
  const std::string fallback = "/tmp/drover-501.sock";
  struct Case {
    std::optional<std::string> socket, port;
    std::string expected_socket;
    std::uint16_t expected_port;
  };
  // A socket value that is unset, blank (including a full-width space) or holds an invalid UTF-8
  // byte falls back to the per-uid default; any other value is kept untrimmed. A port counts only
  // as plain decimal in 1..65535 with an optional leading '+'. Spaces, '-', zero, overflow and
  // text give 17894.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, fallback, 17894},
      {"   ", "8080", fallback, 8080},
      {"", "+8080", fallback, 8080},
      {"\t\u3000", "65535", fallback, 65535},
      {" /tmp/x.sock", "0", " /tmp/x.sock", 17894},
      {"/run/h.sock ", "-1", "/run/h.sock ", 17894},
      {"/a b/h.sock", "65536", "/a b/h.sock", 17894},
      {"\xff/h.sock", " 8080", fallback, 17894},
      {std::nullopt, "8080 ", fallback, 17894},
      {std::nullopt, "port", fallback, 17894},
      {std::nullopt, "+", fallback, 17894},
      {std::nullopt, "", fallback, 17894},
      {std::nullopt, "99999999999999999999", fallback, 17894},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket.value_or("<unset>") + " | " + c.port.value_or("<unset>"));
    auto e = hook_endpoint::from_values(c.socket, c.port, 501);
    EXPECT_EQ(e.socket_path, c.expected_socket);
    EXPECT_EQ(e.port, c.expected_port);
  }
}

TEST(HookEndpoint, CurrentReadsTheEnvironment) {
  {
    // Both variables are unset for this block only, so current() must produce the defaults for the
    // running user.
    ScopedEnv s("DROVER_HOOK_SOCKET", std::nullopt), p("DROVER_HOOK_PORT", std::nullopt);
    EXPECT_EQ(hook_endpoint::current(),
              (hook_endpoint::Endpoint{"/tmp/drover-" + std::to_string(::getuid()) + ".sock", 17894}));
    EXPECT_EQ(hook_endpoint::current().socket_path, default_hook_socket_path());
  }
  // A leading '+' in the port is accepted from the environment as well.
  ScopedEnv s("DROVER_HOOK_SOCKET", "/tmp/other.sock"), p("DROVER_HOOK_PORT", "+9000");
  EXPECT_EQ(hook_endpoint::current(), (hook_endpoint::Endpoint{"/tmp/other.sock", 9000}));
}

}  // namespace hook_endpoint_test
