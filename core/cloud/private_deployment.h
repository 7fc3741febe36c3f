#pragma once
// An organisation's own deployment: the optional "deployment.json" in the data root
// points the desktop side at its own remote configuration document and supplies the
// key (and vector) that decipher the document's credentials field, and a few values
// handed to the resident application. Read once per process; never written.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace flarepost {

struct PrivateDeployment {
  // Every key is optional text; a value of another type makes the whole file unreadable.
  struct Values {
    std::optional<std::string> configEndpoint;
    std::optional<std::string> configKey;
    std::optional<std::string> configIv;
    std::optional<std::string> analyticsBaseAppToken;
    std::optional<std::string> analyticsBaseTableId;
    std::optional<std::string> quillonServerBase;
    std::optional<std::string> quillonAppId;
    std::optional<std::string> skillGroup;
    bool operator==(const Values&) const = default;
  };

  // The deployment's document when its trimmed "configEndpoint" is an https URL with a
  // host (or http to loopback); otherwise the maker's (HarrowCloud::configURL).
  static std::string configEndpoint();
  // The trimmed "configKey" as UTF-8 bytes, only when exactly 32 bytes.
  static std::optional<std::vector<std::uint8_t>> configKey();
  // The CBC vector: the trimmed "configIv" when exactly 16 bytes, 16 zero bytes when the
  // file has none, and none when it has one of another length.
  static std::optional<std::vector<std::uint8_t>> configIv();
  // "deployment.json" in the data root.
  static std::filesystem::path fileURL();
  // Trimmed values; none when absent or blank.
  static std::optional<std::string> analyticsBaseAppToken();
  static std::optional<std::string> analyticsBaseTableId();
  static std::optional<std::string> quillonServerBase();
  static std::optional<std::string> quillonAppId();
  static std::optional<std::string> skillGroup();

  // The values as loaded (on first use, then kept for the life of the process).
  static Values values();
  // Forgets the loaded values so the next use reads the file again (tests).
  static void resetForTesting();
};

}  // namespace flarepost
