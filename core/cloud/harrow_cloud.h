#pragma once
// The maker's cloud endpoints, all on one host chosen when the program is built.
#include <string>

namespace flarepost {

struct HarrowCloud {
  static const std::string& host();
  static const std::string& apiBase();     // "https://" host, no path
  static const std::string& relayWS();     // "wss://" host "/v1/ws"
  static const std::string& configURL();   // "https://" host "/sable/config.json"
  static const std::string& privacyURL();  // "https://" host "/privacy"
  static const std::string& googleMacClientID();  // empty
  static const std::string& googleIosClientID();  // empty
};

}  // namespace flarepost
