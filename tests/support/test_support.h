#pragma once
// Helpers shared by the tests: temporary folders, scoped environment variables,
// a temporary HOME and data root, fixture paths.
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// A fresh folder under the temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }
  // Writes a file (parents created) and returns its path.
  std::filesystem::path write(std::string_view rel, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable until destroyed.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// This process works in `folder` until destroyed, so that whatever a relative path would
// reach lands in a folder the test looks at.
class ScopedCurrentFolder {
 public:
  explicit ScopedCurrentFolder(const std::filesystem::path& folder);
  ~ScopedCurrentFolder();
  ScopedCurrentFolder(const ScopedCurrentFolder&) = delete;
  ScopedCurrentFolder& operator=(const ScopedCurrentFolder&) = delete;

 private:
  std::filesystem::path before_;
};

// A temporary HOME with HARROW_HOME unset (so the data root is HOME/.harrow),
// CODEX_HOME and CLAUDE_CONFIG_DIR unset and TMPDIR left alone. Tests never see the real home.
class TempHome {
 public:
  TempHome();
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path dataRoot() const { return dir_.path() / ".harrow"; }
  std::filesystem::path write(std::string_view rel, std::string_view content) const { return dir_.write(rel, content); }

 private:
  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv harrowHome_;
  ScopedEnv codexHome_;
  ScopedEnv claudeConfigDir_;
};

std::string readFile(const std::filesystem::path& path);
// A file below tests/fixtures.
std::filesystem::path fixture(std::string_view rel);
std::string fixtureText(std::string_view rel);

// The line with one more leading member that no reader looks at, holding an integer
// beyond 64 bits, when it is a JSON object line; other lines come back unchanged. The
// fast JSON parser refuses such a line, so readers take their full-parse path with it:
// comparing the two shows that a fast path changed nothing.
std::string fullParseOnly(std::string_view line);

// The file's lines, without the empty ones.
std::vector<std::string> fixtureLines(std::string_view rel);

// One of the options, chosen by rng (for generated inputs).
template <class Rng>
const char* pickOne(Rng& rng, std::initializer_list<const char*> options) {
  return options.begin()[rng() % options.size()];
}

// Whether this build runs under the address sanitizer, whose shadow memory alone takes
// terabytes of address space: no limit on it can be set for its processes.
bool underAddressSanitizer();
// Limits this process's address space to what it maps now and `extra` bytes more, so that
// a runaway allocation fails there (nothing under the address sanitizer). For a child
// process of a test: a death test's, or one about to run an executable.
void limitAddressSpace(std::size_t extra);
// The most memory this process has held resident so far, in KiB.
long peakResidentKiB();

// The path of a built executable ("harrow-cli", "drover-bridge"), "" when it is not built.
// Tests name it through HARROW_BIN_HARROW_CLI, HARROW_BIN_DROVER_BRIDGE ...
const char* builtExecutable(std::string_view name);

}  // namespace testsupport
