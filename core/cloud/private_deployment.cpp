/*
 * Reads "deployment.json" into a Values struct once and caches it under gMutex until
 * resetForTesting. Each public accessor reads the cached Values and checks the field it returns.
 * Text fields are trimmed, and a blank one counts as absent. The endpoint must pass the HTTP allow
 * rule or it falls back to HarrowCloud::configURL. The key and vector are returned as raw bytes
 * only when their lengths fit.
 */
#include "core/cloud/private_deployment.h"

#include <mutex>

#include "core/cloud/harrow_cloud.h"
#include "core/foundation/paths.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/json_full.h"
#include "platform/text.h"

namespace flarepost {

namespace {

std::mutex gMutex;
std::optional<PrivateDeployment::Values> gValues;

PrivateDeployment::Values load() {
  auto bytes = platform::files::read(PrivateDeployment::fileURL());
  // A missing file, bad JSON, or a top level that is not an object each yield all-empty Values.
  if (!bytes) return {};
  auto parsed = platform::json::parse(*bytes);
  if (!parsed || !parsed->is_object()) return {};
  PrivateDeployment::Values v;
  // Pairs each JSON key with the Values member that receives it, so a single loop fills all eight
  // members.
  const std::pair<const char*, std::optional<std::string>*> fields[] = {
      {"configEndpoint", &v.configEndpoint},
      {"configKey", &v.configKey},
      {"configIv", &v.configIv},
      {"analyticsBaseAppToken", &v.analyticsBaseAppToken},
      {"analyticsBaseTableId", &v.analyticsBaseTableId},
      {"quillonServerBase", &v.quillonServerBase},
      {"quillonAppId", &v.quillonAppId},
      {"skillGroup", &v.skillGroup},
  };
  for (const auto& [key, field] : fields) {
    auto it = parsed->find(key);
    // An absent or null key leaves the member empty and does not void the file.
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return {};  // one value of another type voids the file
    *field = it->get<std::string>();
  }
  return v;
}

// Whitespace-only text becomes nullopt, so a value of "  " is treated like a missing key.
std::optional<std::string> trimmed(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string t = platform::text::trim(*value);
  if (t.empty()) return std::nullopt;
  return t;
}

// Length is counted in bytes after trimming. A 32-character ASCII key passes, but text with
// multi-byte UTF-8 characters needs fewer characters to reach 32 bytes.
std::optional<std::vector<std::uint8_t>> bytesOfLength(const std::optional<std::string>& value, std::size_t n) {
  auto t = trimmed(value);
  if (!t || t->size() != n) return std::nullopt;
  return std::vector<std::uint8_t>(t->begin(), t->end());
}

}  // namespace

PrivateDeployment::Values PrivateDeployment::values() {
  std::lock_guard guard(gMutex);
  // A failed or missing file is cached as empty Values too, so the file is not read again until
  // resetForTesting.
  if (!gValues) gValues = load();
  return *gValues;
}

void PrivateDeployment::resetForTesting() {
  std::lock_guard guard(gMutex);
  gValues.reset();
}

std::filesystem::path PrivateDeployment::fileURL() { return Paths::root() / "deployment.json"; }

std::string PrivateDeployment::configEndpoint() {
  // The document carries credentials and release links: it never comes over plain http
  // from another machine.
  if (auto endpoint = trimmed(values().configEndpoint); endpoint && platform::http::isAllowedEndpoint(*endpoint)) {
    return *endpoint;
  }
  return HarrowCloud::configURL();
}

std::optional<std::vector<std::uint8_t>> PrivateDeployment::configKey() { return bytesOfLength(values().configKey, 32); }

std::optional<std::vector<std::uint8_t>> PrivateDeployment::configIv() {
  const Values v = values();
  // Only an absent configIv gives the zero vector. A present but blank one trims to nothing, so
  // bytesOfLength returns nullopt.
  if (!v.configIv) return std::vector<std::uint8_t>(16, 0);
  return bytesOfLength(v.configIv, 16);
}

std::optional<std::string> PrivateDeployment::analyticsBaseAppToken() { return trimmed(values().analyticsBaseAppToken); }
std::optional<std::string> PrivateDeployment::analyticsBaseTableId() { return trimmed(values().analyticsBaseTableId); }
std::optional<std::string> PrivateDeployment::quillonServerBase() { return trimmed(values().quillonServerBase); }
std::optional<std::string> PrivateDeployment::quillonAppId() { return trimmed(values().quillonAppId); }
std::optional<std::string> PrivateDeployment::skillGroup() { return trimmed(values().skillGroup); }

}  // namespace flarepost
