#pragma once
// Test-side helpers for the hook server: raw clients over Unix and TCP sockets and a
// recorder of the snapshots the hub hands to its callback.
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "drover/src/session_store.h"
#include "platform/json_full.h"
#include "platform/text.h"

namespace hubtest {

using platform::json::Json;

// A connected stream socket; reads give up after 60 s so a fault fails a test instead of hanging
// it, while a loaded machine still gets its answer.
class Client {
 public:
  static Client unix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    Client c(fd);
    c.connected_ = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    return c;
  }
  static Client tcp(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Client c(fd);
    c.connected_ = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    return c;
  }
  Client(Client&& o) noexcept : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_), buf_(std::move(o.buf_)) {}
  ~Client() { close(); }

  bool connected() const { return connected_; }
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool sendLine(const Json& j) { return send(platform::json::compact(j) + "\n"); }
  // One line with its line feed; "" at end of stream or on time-out.
  std::string readLine() {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return std::exchange(buf_, {});
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // True when the server has closed the connection (reads end of stream).
  bool closedByPeer() {
    char c;
    for (;;) {
      ssize_t n = ::recv(fd_, &c, 1, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }
  // The same, waiting at most `limit` for the server to act.
  bool closedByPeerWithin(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char c;
      ssize_t n = ::recv(fd_, &c, 1, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }
  void shutdownRead() { ::shutdown(fd_, SHUT_RD); }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  explicit Client(int fd) : fd_(fd) {
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// A line that the server answers at once with {"decision":"allow"}: proves that every earlier
// line on the connection was handled without a reply of its own.
inline Json probe() {
  return Json{{"session_id", "probe"}, {"hook_event_name", "PermissionRequest"}, {"tool_name", "AskUserQuestion"}};
}
inline const std::string kAllow = "{\"decision\":\"allow\"}\n";

class Recorder {
 public:
  vireo_drover::SessionsCallback callback() {
    return [this](const std::string& s) {
      std::lock_guard lock(m_);
      all_.push_back(s);
      if (hook_) hook_(s);
      cv_.notify_all();
    };
  }
  void setHook(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(m_);
    hook_ = std::move(hook);
  }
  // Waits (up to 60 s) until the latest snapshot satisfies pred; returns it, or null.
  Json waitFor(const std::function<bool(const Json&)>& pred) {
    std::unique_lock lock(m_);
    Json found;
    cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      if (all_.empty()) return false;
      Json j = Json::parse(all_.back());
      if (!pred(j)) return false;
      found = std::move(j);
      return true;
    });
    return found;
  }
  // Waits until session id satisfies pred (null when the session is absent).
  Json waitSession(const std::string& id, const std::function<bool(const Json&)>& pred) {
    Json snap = waitFor([&](const Json& j) { return pred(sessionOf(j, id)); });
    return snap.is_null() ? Json() : sessionOf(snap, id);
  }
  std::size_t count() {
    std::lock_guard lock(m_);
    return all_.size();
  }
  std::vector<std::string> all() {
    std::lock_guard lock(m_);
    return all_;
  }
  static Json sessionOf(const Json& snapshot, const std::string& id) {
    for (const auto& s : snapshot["sessions"]) {
      if (s["id"] == id) return s;
    }
    return nullptr;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> all_;
  std::function<void(const std::string&)> hook_;
};

// A text the hub kept from `original` under a byte budget: the original when it fits, else the
// longest prefix of whole characters that fits before the ellipsis.
inline ::testing::AssertionResult keptWithin(const std::string& kept, const std::string& original, std::size_t budget) {
  if (original.size() <= budget) {
    if (kept == original) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "a text within its budget was changed (" << original.size() << " bytes)";
  }
  const std::string_view ellipsis = platform::text::kEllipsis;
  if (kept.size() > budget || kept.size() + 3 + ellipsis.size() <= budget)
    return ::testing::AssertionFailure() << kept.size() << " bytes kept of a budget of " << budget;
  if (!platform::text::isValidUtf8(kept) || !kept.ends_with(ellipsis) ||
      !original.starts_with(std::string_view(kept).substr(0, kept.size() - ellipsis.size())))
    return ::testing::AssertionFailure() << "not a marked prefix of whole characters: ..." << kept.substr(kept.size() - 16);
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult keptWithin(const Json& kept, const std::string& original, std::size_t budget) {
  if (!kept.is_string()) return ::testing::AssertionFailure() << "not a text: " << kept.type_name();
  return keptWithin(kept.get_ref<const std::string&>(), original, budget);
}

// An id the hub keys a record or a held request by: the original when it fits, else a marked
// prefix of whole characters followed by 32 hexadecimal digits of the whole.
inline ::testing::AssertionResult keyedWithin(const std::string& kept, const std::string& original, std::size_t budget) {
  if (original.size() <= budget) return keptWithin(kept, original, budget);
  constexpr std::size_t kDigits = 32;
  if (kept.size() > budget || kept.size() < kDigits)
    return ::testing::AssertionFailure() << kept.size() << " bytes kept of a budget of " << budget;
  const std::string digest = kept.substr(kept.size() - kDigits);
  if (digest.find_first_not_of("0123456789abcdef") != std::string::npos)
    return ::testing::AssertionFailure() << "no digest at the end: ..." << digest;
  return keptWithin(kept.substr(0, kept.size() - kDigits), original, budget - kDigits);
}

inline ::testing::AssertionResult keyedWithin(const Json& kept, const std::string& original, std::size_t budget) {
  if (!kept.is_string()) return ::testing::AssertionFailure() << "not a text: " << kept.type_name();
  return keyedWithin(kept.get_ref<const std::string&>(), original, budget);
}

inline bool phaseIs(const Json& s, const char* phase) { return s.is_object() && s["phase"] == phase; }

}  // namespace hubtest
