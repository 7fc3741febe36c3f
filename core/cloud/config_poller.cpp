#include "core/cloud/config_poller.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <unistd.h>

#include "core/cloud/private_deployment.h"
#include "platform/http.h"

namespace flarepost {

ErrorWriter standardErrorWriter() {
  return [](std::string_view line) {
    while (!line.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  };
}

void PollControl::stop() {
  {
    std::lock_guard guard(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool PollControl::stopped() const {
  std::lock_guard guard(mutex_);
  return stopped_;
}

bool PollControl::sleepFor(double seconds) {
  std::unique_lock lock(mutex_);
  // A year bounds the duration arithmetic.
  const double bounded = std::clamp(seconds, 0.0, 365.0 * 86400.0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                            std::chrono::duration<double>(bounded));
  cv_.wait_until(lock, until, [this] { return stopped_; });
  return !stopped_;
}

double pollInterval(double requested, double fallback) {
  if (!std::isfinite(requested)) return fallback;
  return std::max(0.0, requested);
}

std::optional<std::string> fetchConfigDocument(const ConfigRequest& request, const ErrorWriter& writer,
                                               const PollControl& control) {
  auto write = [&](const std::string& text) {
    if (writer) writer(request.logPrefix + text + "\n");
  };
  platform::http::Request req;
  req.url = PrivateDeployment::configEndpoint();
  req.timeout = request.timeout;
  req.caFile = request.caFile;
  req.headers = {{"Accept", "application/json"}, {"User-Agent", request.userAgent}};
  auto reply = platform::http::send(req);
  // The request cannot be torn down midway; one that outlived its loop ends as cancelled.
  if (control.stopped()) {
    write("fetch failed: cancelled");
    return std::nullopt;
  }
  if (!reply) {
    write("fetch failed: " + reply.error().message);
    return std::nullopt;
  }
  if (reply->status < 200 || reply->status > 299) {
    write("HTTP " + std::to_string(reply->status));
    return std::nullopt;
  }
  return std::move(reply->body);
}

}  // namespace flarepost
