/*
 * Gives tests scoped fixtures that undo themselves when destroyed: a temporary directory removed
 * with its contents, environment variables and the current folder put back, and a temporary HOME.
 * It also finds fixture files and built executables relative to the running test executable and
 * reads files. Process probes report AddressSanitizer builds, cap the address space and read peak
 * resident size; fullParseOnly rewrites a JSON object line with an extra leading member.
 */
#include "tests/support/test_support.h"

#include "platform/json_full.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <unistd.h>

namespace testsupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/harrow-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // canonical resolves symlinks in TMPDIR, so path() matches paths whose symlinks have been
  // resolved.
  path_ = std::filesystem::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore search rights so that tests that removed them can still be cleaned up.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Each directory gets owner rights before the iterator descends into it, so directories a test
    // made unreadable can still be listed and removed; symlinks are passed over, leaving their
    // targets untouched.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view rel, std::string_view content) const {
  auto p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The previous value, or its absence, is kept so the destructor restores exactly that state; a
  // nullopt value unsets the variable.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) setenv(name_.c_str(), value->c_str(), 1);
  else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
}

ScopedCurrentFolder::ScopedCurrentFolder(const std::filesystem::path& folder)
    : before_(std::filesystem::current_path()) {
  std::filesystem::current_path(folder);
}

ScopedCurrentFolder::~ScopedCurrentFolder() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when the earlier folder is gone.
  std::filesystem::current_path(before_, ec);
}

TempHome::TempHome()
    : home_("HOME", dir_.path().string()),
      harrowHome_("HARROW_HOME", std::nullopt),
      codexHome_("CODEX_HOME", std::nullopt),
      claudeConfigDir_("CLAUDE_CONFIG_DIR", std::nullopt) {}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// Paths into the source and build trees come relative to the running test executable's folder.
std::filesystem::path fromTestFolder(std::string_view rel) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot find the test executable: " + ec.message());
  return (exe.parent_path() / rel).lexically_normal();
}

}  // namespace

std::filesystem::path fixture(std::string_view rel) {
  // Computed once on first call; a non-empty HARROW_TEST_FIXTURES overrides the relative path
  // fixed at build time.
  static const std::filesystem::path root = [] {
    const char* env = std::getenv("HARROW_TEST_FIXTURES");
    return env && *env ? std::filesystem::path(env) : fromTestFolder(HARROW_TEST_FIXTURES_REL);
  }();
  return root / rel;
}

const char* builtExecutable(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> paths = [] {
    std::map<std::string, std::string, std::less<>> out;
    // Example: "tool=bin/tool|x=../x" maps tool to the test folder's bin/tool and x to the
    // normalized sibling path; items without '=' are ignored, and a repeated name keeps its first
    // entry.
    std::string_view list = HARROW_BUILT_EXECUTABLES;  // name=relative path, "|"-separated
    while (!list.empty()) {
      auto bar = list.find('|');
      std::string_view item = list.substr(0, bar);
      if (auto eq = item.find('='); eq != std::string_view::npos)
        out.emplace(item.substr(0, eq), fromTestFolder(item.substr(eq + 1)).string());
      list = bar == std::string_view::npos ? std::string_view() : list.substr(bar + 1);
    }
    return out;
  }();
  auto it = paths.find(name);
  // The map is static, so the returned pointer stays valid for the whole run; an unknown name
  // gives an empty string.
  return it == paths.end() ? "" : it->second.c_str();
}

std::string fixtureText(std::string_view rel) { return readFile(fixture(rel)); }

std::vector<std::string> fixtureLines(std::string_view rel) {
  std::vector<std::string> out;
  std::istringstream in(fixtureText(rel));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(std::move(line));
  return out;
}

bool underAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

void limitAddressSpace(std::size_t extra) {
  // The cap is skipped under AddressSanitizer, whose shadow memory reservations make the address
  // space very large.
  if (underAddressSanitizer()) return;
  std::size_t pages = 0;  // the first figure: the whole address space, in pages
  std::ifstream("/proc/self/statm") >> pages;
  // The cap is the current size plus `extra` bytes: 50,000 pages of 4096 bytes plus 1 MiB gives
  // 205,848,576.
  const auto limit = static_cast<rlim_t>(pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + extra);
  const rlimit r{limit, limit};
  ::setrlimit(RLIMIT_AS, &r);
}

long peakResidentKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // On Linux ru_maxrss is reported in kibibytes.
  return usage.ru_maxrss;
}

std::string fullParseOnly(std::string_view line) {
  const auto parsed = platform::json::parse(line);
  // Lines that do not parse, or are not objects, come back unchanged. An object gets a "~" member
  // holding a 30-digit integer, beyond the 64-bit range, right after its first brace: {"a":1}
  // becomes {"~":123…,"a":1}, and {} becomes {"~":123…} with no comma.
  if (!parsed || !parsed->is_object()) return std::string(line);
  const auto brace = line.find('{');
  const std::string_view rest = line.substr(brace + 1);
  const bool empty = parsed->empty();
  return std::string(line.substr(0, brace + 1)) + "\"~\":123456789012345678901234567890" + (empty ? "" : ",") +
         std::string(rest);
}

}  // namespace testsupport
