#pragma once
// Settings of an HTTP session that keeps nothing: no cache, no cookies, nothing on
// disk. Offered to the host, which applies them to its own HTTP client.
namespace flarepost {

struct NoCacheSessionSettings {
  bool ephemeral = true;        // nothing persisted to disk
  bool useUrlCache = false;
  bool reloadIgnoringLocalCache = true;
  bool cookieStorage = false;
  bool sendCookies = false;
  bool acceptCookies = false;   // accept policy "never"
  double timeoutInterval = 60;  // request time-out in seconds

  bool operator==(const NoCacheSessionSettings&) const = default;
};

NoCacheSessionSettings vireoNoCache(double timeout);

}  // namespace flarepost
