/*
 * Checks for a newer desktop release published in the remote configuration document. start runs a
 * detached thread that calls fetchOnce until its PollControl is stopped; checkNow runs one
 * fetchOnce with a control that is never stopped. fetchOnce downloads the document, decodeManifest
 * reads "mac_update", and isNewer compares its version with localVersion. The result, a newer
 * UpdateInfo or nullopt, is posted to the main thread through MainThread. Both threads reach the
 * checker through weak_from_this, so the checker must be owned by a shared_ptr, as make ensures.
 */
#include "core/cloud/update_checker.h"

#include <charconv>
#include <cstdint>
#include <expected>
#include <thread>
#include <vector>

#include "core/cloud/main_thread.h"
#include "core/cloud/private_deployment.h"
#include "platform/http.h"
#include "platform/json_full.h"
#include "platform/text.h"

namespace flarepost {

namespace json = platform::json;

namespace {

constexpr std::string_view kUpdateLogPrefix = "[Vireo/Update] ";

// A null value counts as missing. Errors are thrown as json::Error with a path like
// "$.mac_update.version: missing", and decodeManifest catches them.
std::optional<std::string> text(const json::Json& obj, const char* key, const std::string& path, bool required) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) throw json::Error(path + "." + key + ": missing");
    return std::nullopt;
  }
  if (!it->is_string()) throw json::Error(path + "." + key + ": expected text");
  return it->get<std::string>();
}

// The document's "mac_update", absent when it has none; a malformed one fails the document.
std::expected<std::optional<UpdateInfo>, std::string> decodeManifest(std::string_view body) {
  auto parsed = json::parseOrError(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(std::string("$: expected an object"));
  auto it = parsed->find("mac_update");
  // No "mac_update", or a null one, is a valid document with no release. It is not an error.
  if (it == parsed->end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) return std::unexpected(std::string("$.mac_update: expected an object"));
  try {
    UpdateInfo info;
    info.version = *text(*it, "version", "$.mac_update", true);
    info.url = *text(*it, "url", "$.mac_update", true);
    info.notes = text(*it, "notes", "$.mac_update", false);
    // The link is offered to the user to download an application: only over https.
    if (!platform::http::isAllowedEndpoint(info.url) || !platform::text::startsWith(platform::text::lower(info.url), "https://")) {
      return std::unexpected(std::string("$.mac_update.url: not an https URL"));
    }
    return info;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// "1.2.3" gives [1,2,3]. "2..5" gives [2,5] because empty pieces are skipped. "1.0-beta" gives [1]
// because "0-beta" does not parse fully. A leading "+" is dropped and a leading "-" is kept.
std::vector<std::int64_t> versionNumbers(std::string_view version) {
  std::vector<std::int64_t> out;
  for (const std::string& piece : platform::text::split(version, '.')) {
    if (piece.empty()) continue;
    std::string_view digits(piece);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    // Pieces that do not start with a digit after the sign, such as "rc1", are skipped.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') continue;
    // Parsed with its sign so that the most negative value still fits.
    std::string signedDigits = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    // from_chars fails on overflow and stops at the first non-digit. Either case drops the whole
    // piece.
    if (ec != std::errc() || end != signedDigits.data() + signedDigits.size()) continue;
    out.push_back(value);
  }
  return out;
}

}  // namespace

std::string UpdateChecker::endpoint() { return PrivateDeployment::configEndpoint(); }

std::shared_ptr<UpdateChecker> UpdateChecker::make(OnUpdate onUpdate, Options options) {
  // Token is public, but a checker not owned by a shared_ptr has an empty weak_from_this, and its
  // threads return at once.
  return std::make_shared<UpdateChecker>(Token{}, std::move(onUpdate), std::move(options));
}

UpdateChecker::UpdateChecker(Token, OnUpdate onUpdate, Options options)
    : onUpdate_(std::move(onUpdate)), options_(std::move(options)) {}

void UpdateChecker::start(double interval) {
  // The old loop is stopped first. Its thread may finish a fetch already under way, but it runs no
  // more checks.
  stop();
  const double seconds = pollInterval(interval, defaultInterval);
  auto control = std::make_shared<PollControl>();
  control_ = control;
  std::thread([weak = weak_from_this(), control, seconds] {
    auto self = weak.lock();
    // The thread holds a strong reference for its whole run. It returns early if the checker is
    // already gone or stop came first.
    if (!self || control->stopped()) return;
    // The first check runs before any wait. The loop continues while sleepFor returns true.
    do {
      self->fetchOnce(*control);
    } while (control->sleepFor(seconds));
  }).detach();
}

void UpdateChecker::stop() {
  if (!control_) return;
  control_->stop();
  control_.reset();
}

void UpdateChecker::checkNow() {
  std::thread([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    const PollControl ownControl;  // never stopped
    self->fetchOnce(ownControl);
  }).detach();
}

void UpdateChecker::fetchOnce(const PollControl& control) {
  // Each request waits at most 15 seconds and sends the fixed user agent. The log prefix and CA
  // file go to fetchConfigDocument.
  const ConfigRequest request{std::string(kUpdateLogPrefix), "vireo-app/1.0.0", std::chrono::seconds(15), options_.caFile};
  auto body = fetchConfigDocument(request, options_.errorWriter, control);
  // When the fetch yields no body, no callback is posted.
  if (!body) return;
  auto manifest = decodeManifest(*body);
  if (!manifest) {
    if (options_.errorWriter) options_.errorWriter(std::string(kUpdateLogPrefix) + "parse failed: " + manifest.error() + "\n");
    return;
  }
  std::optional<UpdateInfo> update;
  // A manifest with no newer version, or no "mac_update", posts nullopt. So every document that
  // parses reaches onUpdate_.
  if (*manifest && isNewer((*manifest)->version, localVersion)) update = std::move(**manifest);
  MainThread::post([weak = weak_from_this(), update = std::move(update)] {
    // The weak capture skips the callback if the checker is destroyed before the main thread runs
    // the task.
    if (auto self = weak.lock(); self && self->onUpdate_) self->onUpdate_(update);
  });
}

bool UpdateChecker::isNewer(std::string_view remote, std::string_view local) {
  const std::vector<std::int64_t> r = versionNumbers(remote);
  const std::vector<std::int64_t> l = versionNumbers(local);
  // Shorter lists are padded with 0. "1.0" against "1.0.0" is equal, so the result is false.
  // "1.0.10" against "1.0.9" is true, since 10 beats 9.
  for (std::size_t i = 0; i < std::max(r.size(), l.size()); ++i) {
    const std::int64_t a = i < r.size() ? r[i] : 0;
    const std::int64_t b = i < l.size() ? l[i] : 0;
    if (a != b) return a > b;
  }
  return false;
}

// Every argument is ignored and the calls do nothing.
AnalyticsReporter::AnalyticsReporter(const std::optional<std::string>&, const std::optional<std::string>&,
                                     const std::string&, const std::function<void(const std::string&)>&) {}
void AnalyticsReporter::start() {}
void AnalyticsReporter::stop() {}
void AnalyticsReporter::setTamberCredentials(const std::string&, const std::string&) {}

}  // namespace flarepost
