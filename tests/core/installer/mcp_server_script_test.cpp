// The generated ask-the-user MCP server, run by the real python3 as Cursor runs it.
#include "core/installer/mcp_server_script.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/json_full.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/support/test_daemon.h"
#include "tests/support/test_support.h"

namespace mcp_server_script_test {

namespace fs = std::filesystem;
using platform::json::Json;
using Env = std::map<std::string, std::optional<std::string>>;

// The heading the script puts above the lettered options in the detail text; the tests compare it
// byte for byte.
constexpr const char* kHeading = "选项（Vireo 快捷通道；Cursor 请优先用 AskQuestion 以在聊天里展示）：";

// Replies come in output order, log holds the script's stderr, and status stays -1 when the
// process could not be started.
struct Served {
  std::vector<Json> replies;
  std::string log;
  int status = -1;
};

// Runs the script with these input lines; the environment is ours plus `env`.
Served serve(const fs::path& dir, const std::vector<std::string>& lines, Env env, const fs::path& cwd = "/") {
  const fs::path script = dir / "mcp_server.py";
  if (!fs::exists(script)) std::ofstream(script) << flarepost::Installer::kMcpServerScript;
  std::string input;
  // Every line ends with a newline, and closing stdin after the last line lets the script reach
  // EOF and exit on its own.
  for (const auto& l : lines) input += l + "\n";
  platform::process::Options o;
  o.input = input;
  o.env = std::move(env);
  o.cwd = cwd.string();
  o.timeout = std::chrono::seconds(120);
  auto r = platform::process::run({"/usr/bin/python3", script.string()}, o);
  Served s;
  if (!r) {
    ADD_FAILURE() << r.error();
    return s;
  }
  s.status = r->exitCode;
  s.log = r->err;
  // Each non-empty stdout line must be one JSON reply. A line that is not JSON fails the test, but
  // parsing goes on so later replies are still checked.
  for (const auto& line : platform::text::split(r->out, '\n')) {
    if (line.empty()) continue;
    auto j = platform::json::parse(line);
    if (!j) ADD_FAILURE() << "not JSON: " << line;
    else s.replies.push_back(*j);
  }
  return s;
}

// Builds a one-line tools/call request for the ask_user tool.
std::string call(int id, const Json& arguments) {
  return Json({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
               {"params", {{"name", "ask_user"}, {"arguments", arguments}}}})
      .dump();
}

// A tool that fails reports it in its result with isError true, not as a JSON-RPC error.
Json failure(const std::string& message) {
  return {{"content", {{{"type", "text"}, {"text", message}}}}, {"isError", true}};
}

// A success also carries the choice as structuredContent.
Json success(const std::string& choice) {
  return {{"content", {{{"type", "text"}, {"text", choice}}}}, {"structuredContent", {{"choice", choice}}},
          {"isError", false}};
}

// 21 lines yield 15 replies. No reply is written for notifications/initialized, for tools/list
// without an id, for a ping whose id is null, for non-JSON text, for a JSON array or for a blank
// line.
TEST(McpServerScript, ProtocolAndValidation) {
  testsupport::TempHome home;
  const std::vector<std::string> in = {
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
      R"({"jsonrpc":"2.0","id":"two","method":"initialize"})",
      R"({"jsonrpc":"2.0","id":3,"method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
      "not json",
      "[1,2]",
      "   ",
      R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":5,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":6,"method":"foo/bar"})",
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":[1]})",
      R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"other"}})",
      R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"ask_user","arguments":"x"}})",
      call(10, Json::array()),
      call(11, {{"question", "Q"}, {"options", {"only"}}}),
      call(12, {{"question", "Q"}, {"options", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}}}),
      call(13, {{"question", "Q"}, {"options", {"a", " "}}}),
      call(14, {{"question", " \n"}, {"options", {"a", "b"}}}),
      call(15, {{"question", "Q"}, {"options", {"a", 3}}}),
      call(16, {{"question", "Q"}, {"options", "a,b"}}),
  };
  Served s = serve(home.home(), in, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(s.status, 0);
  EXPECT_NE(s.log.find("[vireo-mcp] stdin EOF; exiting"), std::string::npos) << s.log;
  EXPECT_NE(s.log.find("[vireo-mcp] non-JSON line ignored ("), std::string::npos);
  EXPECT_NE(s.log.find("[vireo-mcp] notification 'notifications/initialized' (no reply)"), std::string::npos);
  ASSERT_EQ(s.replies.size(), 15u);

  // initialize echoes the requested protocol version and answers "2025-06-18" when params are
  // omitted.
  auto init = [](const char* version) {
    return Json{{"protocolVersion", version},
                {"capabilities", {{"tools", {{"listChanged", false}}}}},
                {"serverInfo", {{"name", "vireo"}, {"version", "1.0.0"}}}};
  };
  EXPECT_EQ(s.replies[0], Json({{"jsonrpc", "2.0"}, {"id", 1}, {"result", init("2024-11-05")}}));
  EXPECT_EQ(s.replies[1], Json({{"jsonrpc", "2.0"}, {"id", "two"}, {"result", init("2025-06-18")}}));
  const Json& tool = s.replies[2]["result"]["tools"][0];
  EXPECT_EQ(s.replies[2]["result"]["tools"].size(), 1u);
  EXPECT_EQ(tool["name"], "ask_user");
  EXPECT_EQ(tool["title"], "Ask user (via phone)");
  EXPECT_EQ(tool["inputSchema"]["required"], Json({"question", "options"}));
  EXPECT_EQ(tool["inputSchema"]["additionalProperties"], false);
  EXPECT_EQ(tool["inputSchema"]["properties"]["question"]["description"],
            "Question text (kept short — rendered on a phone screen).");
  EXPECT_EQ(tool["inputSchema"]["properties"]["options"]["maxItems"], 8);
  EXPECT_EQ(tool["inputSchema"]["properties"]["allow_multiple"]["default"], false);
  EXPECT_NE(tool["description"].get<std::string>().find("AskQuestion"), std::string::npos);
  // The fourth reply is ping id 5, because none of the lines between ids 4 and 5 produced one.
  EXPECT_EQ(s.replies[3], Json({{"jsonrpc", "2.0"}, {"id", 5}, {"result", Json::object()}}));

  auto err = [](int id, int code, const char* message) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
  };
  // Protocol-level faults use the standard JSON-RPC codes: -32601 for an unknown method and -32602
  // for bad params.
  EXPECT_EQ(s.replies[4], err(6, -32601, "Method not found: 'foo/bar'"));
  EXPECT_EQ(s.replies[5], err(7, -32602, "Invalid params"));
  EXPECT_EQ(s.replies[6], err(8, -32602, "Unknown tool: 'other'"));
  EXPECT_EQ(s.replies[7], err(9, -32602, "`arguments` must be an object"));
  // These map to ids 10 to 16 in order. An array as arguments gets past the object check and fails
  // on question. Then come one option, nine options, a blank option, a blank question, a
  // non-string option, and options given as a string.
  const std::vector<std::string> failures = {
      "`question` must be a non-empty string.", "`options` must be an array of at least 2 strings.",
      "Too many options (max 8).", "Every entry in `options` must be a non-empty string.",
      "`question` must be a non-empty string.", "Every entry in `options` must be a non-empty string.",
      "`options` must be an array of at least 2 strings."};
  for (std::size_t i = 0; i < failures.size(); ++i) {
    EXPECT_EQ(s.replies[8 + i]["id"], 10 + static_cast<int>(i));
    EXPECT_EQ(s.replies[8 + i]["result"], failure(failures[i])) << i;
  }
}

// A stand-in harrow-cli that records each call's arguments and answers as told.
struct FakeCli {
  // The script writes each argument followed by a NUL, then "\1" and a NUL as the end of a call.
  // It then prints out and exits with status.
  fs::path bin;
  fs::path record;
  explicit FakeCli(const fs::path& dir, const std::string& out, int status) : bin(dir / "bin"), record(dir / "calls") {
    fs::create_directories(bin);
    // out is placed inside single quotes in the shell, so it must not contain one.
    std::ofstream(bin / "harrow-cli") << "#!/bin/sh\nprintf '%s\\0' \"$@\" >> '" << record.string()
                                      << "'\nprintf '\\1\\0' >> '" << record.string() << "'\nprintf '%s\\n' '" << out
                                      << "'\nexit " << status << "\n";
    fs::permissions(bin / "harrow-cli", fs::perms(0755));
  }
  // "a\0b\0\1\0c\0\1\0" splits into a, b, \1, c, \1 and an empty tail. That gives [[a,b],[c],[]],
  // where the tail is skipped because the open call is still empty, and the pop leaves
  // [[a,b],[c]].
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> all(1);
    for (const auto& part : platform::text::split(testsupport::readFile(record), '\0')) {
      if (part == "\1") all.emplace_back();
      else if (!part.empty() || !all.back().empty()) all.back().push_back(part);
    }
    all.pop_back();
    return all;
  }
};

TEST(McpServerScript, AskUserHandsTheQuestionToTheCommandLineToolAsArguments) {
  testsupport::TempHome home;
  const fs::path project = home.home() / "work" / "proj";
  fs::create_directories(project);
  FakeCli cli(home.home(), "  B  ", 0);
  const std::vector<std::string> in = {
      call(1, {{"question", " Pick *one* of a_b \\ c "},
               {"context", "line one\r\nline two  \n\n\n\nline three"},
               {"options", {" A ", "B"}},
               {"allow_multiple", 1}}),
      call(2, {{"question", "Q"}, {"context", "first\nsecond  \nthird"}, {"options", {"x", "y"}}}),
      call(3, {{"question", "Q"}, {"context", "1. first\n2. second"}, {"options", {"x", "y"}}}),
  };
  // Of the two workspace folders, the home entry is passed over: --cwd is the project and
  // --project its last path component.
  Served s = serve(home.home(), in,
                   {{"PATH", cli.bin.string() + ":/usr/bin:/bin"},
                    {"WORKSPACE_FOLDER_PATHS", home.home().string() + "\n" + project.string()},
                    {"CURSOR_WORKSPACE_LABEL", std::nullopt}});
  ASSERT_EQ(s.replies.size(), 3u) << s.log;
  for (const auto& r : s.replies) EXPECT_EQ(r["result"], success("B"));
  auto calls = cli.calls();
  ASSERT_EQ(calls.size(), 3u);
  const std::string heading = kHeading;
  EXPECT_EQ(calls[0], (std::vector<std::string>{"confirm", "--title", "Cursor question", "--detail",
                                                "**Pick \\*one\\* of a\\_b \\\\ c**\n\nline one\nline two  \n\nline "
                                                "three\n\n" + heading + "\n\n- **A.** A\n- **B.** B",
                                                "--timeout", "600", "--source", "cursor", "--cwd", project.string(),
                                                "--project", "proj", "--option", " A ", "--option", "B",
                                                "--allow-multiple"}));
  EXPECT_EQ(calls[1][4], "**Q**\n\nfirst  \nsecond  \nthird\n\n" + heading + "\n\n- **A.** x\n- **B.** y");
  EXPECT_EQ(calls[1].back(), "y");  // no --allow-multiple
  EXPECT_EQ(calls[2][4], "**Q**\n\n1. first\n2. second\n\n" + heading + "\n\n- **A.** x\n- **B.** y");
}

// Exit status 124 from the tool becomes a failure reply. A workspace of "/" gives no --cwd, so the
// trimmed label becomes the project name at indices 9 and 10.
TEST(McpServerScript, NoWorkspaceFolderAndAnUndecidedOrMissingCommandLineTool) {
  testsupport::TempHome home;
  FakeCli cli(home.home(), "deny", 124);
  const std::string ask = call(1, {{"question", "Q"}, {"options", {"approve", "deny"}}});
  Served s = serve(home.home(), {ask},
                   {{"PATH", cli.bin.string() + ":/usr/bin:/bin"}, {"WORKSPACE_FOLDER_PATHS", "/"},
                    {"PWD", home.home().string()}, {"CURSOR_WORKSPACE_LABEL", "  Label "}},
                   home.home());
  ASSERT_EQ(s.replies.size(), 1u) << s.log;
  EXPECT_EQ(s.replies[0]["result"], failure("user did not decide (exit=124); fall back to native UI"));
  auto calls = cli.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::count(calls[0].begin(), calls[0].end(), "--cwd"), 0);
  EXPECT_EQ(std::vector<std::string>(calls[0].begin() + 9, calls[0].begin() + 11),
            (std::vector<std::string>{"--project", "Label"}));

  // With no tool on the search path and no recorded path, the failure names the bare harrow-cli.
  Served missing = serve(home.home(), {ask}, {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(missing.replies.size(), 1u);
  EXPECT_EQ(missing.replies[0]["result"], failure("harrow-cli CLI not found at 'harrow-cli'"));
}

// The whole road: Cursor's call, the script, the real harrow-cli and the desktop application.
TEST(McpServerScript, AskUserEndToEndThroughTheRealCommandLineTool) {
  testsupport::DaemonHome home;
  testsupport::TestDaemon daemon(home.socketPath());
  // The test daemon answers the three requests in order. A multiple choice comes back joined with
  // ", ", and a reply via timeout becomes the same exit-124 failure as before.
  daemon.script({testsupport::DaemonAnswer::reply(R"({"ok":true,"via":"user","choice":"Ship it"})"),
                 testsupport::DaemonAnswer::reply(R"({"ok":true,"via":"local","choice":"A","choices":["A","C"]})"),
                 testsupport::DaemonAnswer::reply(R"({"ok":true,"via":"timeout","choice":"Wait"})")});
  const fs::path bin = home.home() / "bin";
  fs::create_directories(bin);
  // The built harrow-cli is reached through a symlink on PATH so the script finds it by search.
  fs::create_symlink(HARROW_BIN_HARROW_CLI, bin / "harrow-cli");
  const fs::path project = home.home() / "proj";
  fs::create_directories(project);

  Served s = serve(home.home(),
                   {call(1, {{"question", "Ship?"}, {"options", {"Ship it", "Wait"}}}),
                    call(2, {{"question", "Which?"}, {"options", {"A", "B", "C"}}, {"allow_multiple", true}}),
                    call(3, {{"question", "Now?"}, {"options", {"Ship it", "Wait"}}})},
                   {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"WORKSPACE_FOLDER_PATHS", project.string()},
                    {"CURSOR_WORKSPACE_LABEL", std::nullopt}});
  ASSERT_EQ(s.replies.size(), 3u) << s.log;
  EXPECT_EQ(s.replies[0]["result"], success("Ship it"));
  EXPECT_EQ(s.replies[1]["result"], success("A, C"));
  EXPECT_EQ(s.replies[2]["result"], failure("user did not decide (exit=124); fall back to native UI"));

  auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 3u);
  Json first = *platform::json::parse(requests[0]);
  EXPECT_EQ(first["op"], "confirm");
  EXPECT_EQ(first["title"], "Cursor question");
  EXPECT_EQ(first["timeout"], 600);
  EXPECT_EQ(first["options"], Json({"Ship it", "Wait"}));
  // With these two options, defaultOption is the last one, "Wait".
  EXPECT_EQ(first["defaultOption"], "Wait");
  EXPECT_EQ(first["allowMultiple"], false);
  EXPECT_EQ(first["host"], "cursor");
  EXPECT_EQ(first["cwd"], project.string());
  EXPECT_EQ(first["project"], "proj");
  EXPECT_EQ(first["confirmLampMode"], "yellow");
  EXPECT_TRUE(first["detail"].get<std::string>().starts_with("**Ship?**\n\n"));
  EXPECT_EQ(platform::json::parse(requests[1])->at("allowMultiple"), true);
}

// The installer records the tool's absolute path in the script as data: the script finds
// the tool without the search path, and no character of the path can become code.
TEST(McpServerScript, TheRecordedToolPathNeedsNoSearchPath) {
  testsupport::TempHome home;
  FakeCli cli(home.home(), "B", 0);
  const fs::path odd = home.home() / "we\"ird '''\n\\\" $(touch pwned) \u00e9";
  fs::create_directories(odd);
  fs::create_symlink(cli.bin / "harrow-cli", odd / "harrow-cli");
  const std::string script = flarepost::Installer::mcpServerScript((odd / "harrow-cli").string());
  EXPECT_TRUE(script.starts_with("#!/usr/bin/env python3\n# -*- coding: utf-8 -*-\n"));
  EXPECT_EQ(script.find('\xc3'), std::string::npos);  // ASCII, as the constant text is
  std::ofstream(home.home() / "mcp_server.py") << script;

  const std::string ask = call(1, {{"question", "Q"}, {"options", {"A", "B"}}});
  // PATH lacks cli.bin, so a success means the recorded path was used.
  Served s = serve(home.home(), {ask}, {{"PATH", "/usr/bin:/bin"}}, home.home());
  ASSERT_EQ(s.replies.size(), 1u) << s.log;
  EXPECT_EQ(s.replies[0]["result"], success("B")) << s.log;
  EXPECT_EQ(cli.calls().size(), 1u);
  EXPECT_FALSE(fs::exists(home.home() / "pwned"));

  // A path that is not absolute is not recorded; a recorded one that no longer holds the
  // tool gives way to the search.
  EXPECT_EQ(flarepost::Installer::mcpServerScript("harrow-cli"), flarepost::Installer::kMcpServerScript);
  // With the symlink gone, the script finds the tool through PATH instead. The record file keeps
  // growing across runs, which is why the count is 2.
  fs::remove(odd / "harrow-cli");
  Served gone = serve(home.home(), {ask}, {{"PATH", cli.bin.string() + ":/usr/bin:/bin"}}, home.home());
  ASSERT_EQ(gone.replies.size(), 1u) << gone.log;
  EXPECT_EQ(gone.replies[0]["result"], success("B"));
  EXPECT_EQ(cli.calls().size(), 2u);
}

// As Cursor runs it: the script that the real `harrow-cli install mcp` wrote, started by
// python3 with a search path that holds no harrow-cli, reaches the desktop application.
TEST(McpServerScript, InstalledScriptReachesTheRealToolWithoutItOnTheSearchPath) {
  testsupport::DaemonHome home;
  testsupport::TestDaemon daemon(home.socketPath());
  daemon.script({testsupport::DaemonAnswer::reply(R"({"ok":true,"via":"user","choice":"Ship it"})")});
  // The real install writes the script under the data root, and serve leaves that file as it is
  // because it already exists.
  auto installed = platform::process::run({HARROW_BIN_HARROW_CLI, "install", "mcp"});
  ASSERT_TRUE(installed && installed->exitCode == 0) << (installed ? installed->err : installed.error());
  const fs::path script = home.dataRoot() / "mcp_server.py";
  ASSERT_TRUE(fs::exists(script));

  Served s = serve(script.parent_path(), {call(1, {{"question", "Ship?"}, {"options", {"Ship it", "Wait"}}})},
                   {{"PATH", "/usr/bin:/bin"}, {"WORKSPACE_FOLDER_PATHS", std::nullopt}});
  ASSERT_EQ(s.replies.size(), 1u) << s.log;
  EXPECT_EQ(s.replies[0]["result"], success("Ship it")) << s.log;
  // The script logs the tool path it chose, which here must be the built binary recorded by the
  // installer.
  EXPECT_NE(s.log.find(std::string("cli='") + HARROW_BIN_HARROW_CLI + "'"), std::string::npos) << s.log;
  auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(platform::json::parse(requests[0])->at("op"), "confirm");
}

}  // namespace mcp_server_script_test
