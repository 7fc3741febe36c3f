/*
 * Builds the cloud endpoint URLs from one host name that the build supplies as HARROW_CLOUD_HOST.
 * Each value is a function-local static, built on its first call and shared after that.
 */
#include "core/cloud/harrow_cloud.h"

#ifndef HARROW_CLOUD_HOST
#error "HARROW_CLOUD_HOST is set by the build"
#endif

namespace flarepost {

const std::string& HarrowCloud::host() {
  // Without the build macro, the #error above stops compilation.
  static const std::string kHost = HARROW_CLOUD_HOST;
  return kHost;
}

const std::string& HarrowCloud::apiBase() {
  static const std::string kValue = "https://" + host();
  return kValue;
}

const std::string& HarrowCloud::relayWS() {
  static const std::string kValue = "wss://" + host() + "/v1/ws";
  return kValue;
}

const std::string& HarrowCloud::configURL() {
  static const std::string kValue = "https://" + host() + "/sable/config.json";
  return kValue;
}

const std::string& HarrowCloud::privacyURL() {
  static const std::string kValue = "https://" + host() + "/privacy";
  return kValue;
}

// Both client IDs are empty strings that are never filled in.
const std::string& HarrowCloud::googleMacClientID() {
  static const std::string kValue;
  return kValue;
}

const std::string& HarrowCloud::googleIosClientID() {
  static const std::string kValue;
  return kValue;
}

}  // namespace flarepost
