// upnp: the gateway port-mapping client in place of the system's NAT object,
// on miniupnpc. Finds the Internet gateway of the local network and adds or
// removes a port mapping with its description.
//
// Invariants:
//  1. A network without a UPnP gateway, or any failure, gives false (and an
//     Error where asked): the node stays unmapped and nothing is shown.
//  2. Inside a sandbox (NELVO_ROOT) the search goes only to the interface
//     that the sandbox's system store names ("Software\Nelvo\Overlay",
//     "UPnPInterface"); with none named there is no gateway and nothing is
//     sent. With the socket layer's destination guard on (tests) the same
//     holds outside a sandbox: no SSDP multicast leaves the machine.
//  3. The gateway is searched for once per object, on first use.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/paths.h"  // Error

namespace nelvo::platform {

class UpnpGateway {
 public:
  UpnpGateway();
  ~UpnpGateway();
  UpnpGateway(const UpnpGateway&) = delete;
  UpnpGateway& operator=(const UpnpGateway&) = delete;

  // Whether a gateway answered; the reason when not.
  [[nodiscard]] std::expected<void, Error> find();

  // Maps `external_port`/`protocol` ("TCP" or "UDP") to internal_client:
  // internal_port. False when there is no gateway or it refused.
  bool add_mapping(bool enabled, std::uint16_t external_port, const std::string& description,
                   const std::string& protocol, const std::string& internal_client, std::uint16_t internal_port);
  bool remove_mapping(std::uint16_t external_port, const std::string& protocol);

 private:
  struct State;
  std::unique_ptr<State> m_state;
  bool m_searched = false;
  std::expected<void, Error> m_found;
};

}  // namespace nelvo::platform
