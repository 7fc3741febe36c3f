#pragma once
// Tells the owner, on the main thread, when the remote configuration document publishes
// a desktop release newer than this one ("1.0.0"). Problems are "[Vireo/Update] " lines
// on standard error and call no callback. No lock: start and stop must not run on two
// threads at once.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cloud/config_poller.h"

namespace flarepost {

struct UpdateInfo {
  std::string version;
  std::string url;  // always https
  std::optional<std::string> notes;
  bool operator==(const UpdateInfo&) const = default;
};

class UpdateChecker : public std::enable_shared_from_this<UpdateChecker> {
 public:
  using OnUpdate = std::function<void(const std::optional<UpdateInfo>& update)>;

  using Options = ConfigPollOptions;

  static constexpr double defaultInterval = 86400;
  static constexpr std::string_view localVersion = "1.0.0";

  // PrivateDeployment::configEndpoint().
  static std::string endpoint();

  static std::shared_ptr<UpdateChecker> make(OnUpdate onUpdate, Options options = {});

  // Replaces any running loop: a check at once, then one each `interval` seconds after the
  // end of the previous check (a negative interval counts as 0, one not finite as the
  // default). The loop keeps the checker alive until stop().
  void start(double interval = defaultInterval);
  void stop();
  // One check at once on a thread of its own, which stop() does not end.
  void checkNow();

  // Dot-separated whole numbers compared in order (missing ones count as 0); pieces that
  // are not whole numbers are skipped.
  static bool isNewer(std::string_view remote, std::string_view local);

  struct Token {};
  UpdateChecker(Token, OnUpdate onUpdate, Options options);

 private:
  void fetchOnce(const PollControl& control);

  const OnUpdate onUpdate_;
  const Options options_;
  std::shared_ptr<PollControl> control_;
};

// The analytics interface the resident application holds; every operation does nothing.
class AnalyticsReporter {
 public:
  AnalyticsReporter(const std::optional<std::string>& appId, const std::optional<std::string>& appSecret,
                    const std::string& appVersion, const std::function<void(const std::string&)>& log);
  void start();
  void stop();
  void setTamberCredentials(const std::string& appId, const std::string& appSecret);
};

}  // namespace flarepost
