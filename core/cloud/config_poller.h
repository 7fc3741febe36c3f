#pragma once
// What the announcement fetcher and the update checker share: one GET of the remote
// configuration document with its standard-error lines, and the control block of a
// polling loop that runs on a detached thread (a fetch at once, then one after each
// interval) until it is stopped.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace flarepost {

// Receives each diagnostic line, line break included; the default writes it to standard
// error in one write.
using ErrorWriter = std::function<void(std::string_view line)>;
ErrorWriter standardErrorWriter();

// How a poller reports and whom it trusts.
struct ConfigPollOptions {
  ErrorWriter errorWriter = standardErrorWriter();
  std::optional<std::filesystem::path> caFile;  // extra trust anchor (tests)
};

// The stop signal of one loop (or of one extra check, which nothing stops).
class PollControl {
 public:
  void stop();
  bool stopped() const;
  // Sleeps up to `seconds`; false when stopped before or during the sleep.
  bool sleepFor(double seconds);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// A negative interval counts as 0, one that is not finite as `fallback`.
double pollInterval(double requested, double fallback);

struct ConfigRequest {
  std::string logPrefix;  // "[Vireo/Announcement] "
  std::string userAgent;
  std::chrono::milliseconds timeout;
  std::optional<std::filesystem::path> caFile;
};

// GETs PrivateDeployment::configEndpoint(). The body of a 2xx reply, or none after writing
// "fetch failed: ..." or "HTTP <status>". A request that returns after `control` was stopped
// counts as cancelled.
std::optional<std::string> fetchConfigDocument(const ConfigRequest& request, const ErrorWriter& writer,
                                               const PollControl& control);

}  // namespace flarepost
