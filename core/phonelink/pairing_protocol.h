#pragma once
// The pairing handshake with a phone: the link shown as a QR code, and the
// request and response records exchanged with the pairing listener.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace flarepost {

struct PairingProtocol {
  static constexpr std::uint16_t listenPort = 47923;
  static constexpr std::string_view urlScheme = "vireo";
  static constexpr std::string_view urlHost = "pair";
  static constexpr std::string_view pairEndpoint = "/pair";
  static constexpr double listenerTtlSec = 300;

  struct PairUrlContents {
    std::string host{};
    std::uint16_t port = 0;
    std::string code{};
    std::string name{};
    std::optional<std::string> macId{};
    std::optional<std::string> e2eRootKey{};  // Base64 as the settings keep it
    std::optional<std::string> relayURL{};
    std::optional<std::string> relayToken{};

    bool operator==(const PairUrlContents&) const = default;
  };

  struct PairRequest {
    std::string code{};
    std::string phoneName{};
    std::uint16_t phonePort = 0;

    bool operator==(const PairRequest&) const = default;
    static PairRequest fromJson(const platform::json::Json& j);
    platform::json::Json toJson() const;
  };

  // The root key travels as the phone expects it; only the transport protects it.
  struct PairResponse {
    bool ok = false;
    std::optional<std::string> pcName{};
    std::optional<std::string> error{};
    std::optional<std::string> macId{};
    std::optional<std::string> e2eRootKey{};
    std::optional<std::string> relayURL{};
    std::optional<std::string> relayToken{};

    bool operator==(const PairResponse&) const = default;
    static PairResponse fromJson(const platform::json::Json& j);
    platform::json::Json toJson() const;
  };

  // "vireo://pair?host=..&port=..&code=..&name=..&mac_id..&e2e..&relay..&relay_token..":
  // all eight items in that order, an absent value as the bare name.
  static std::string buildQrUrl(std::string_view host, std::uint16_t port, std::string_view code,
                                std::string_view name, const std::optional<std::string>& macId = std::nullopt,
                                const std::optional<std::string>& e2eRootKey = std::nullopt,
                                const std::optional<std::string>& relayURL = std::nullopt,
                                const std::optional<std::string>& relayToken = std::nullopt);
  // nullopt unless the link is a well-formed pairing link with host, port and code.
  // The first item of a name wins; "name" defaults to "Mac".
  static std::optional<PairUrlContents> parseQrUrl(std::string_view link);
};

}  // namespace flarepost
