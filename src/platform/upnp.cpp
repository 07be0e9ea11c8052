/*
 * Asks the local network's Internet gateway, over UPnP, to open or close a port. Both mapping
 * calls run find() first, which searches once and keeps the outcome, good or bad, for the object's
 * life. A successful search leaves the control URL and service type in State, and the mapping
 * commands are sent with these.
 */
#include "platform/upnp.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <cctype>
#include <cstring>

#include "platform/registry.h"
#include "platform/socket.h"

namespace nelvo::platform {

namespace {

// The cast to unsigned char is needed because std::toupper is undefined for most negative values,
// and char may be signed.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The interface a sandbox allows the search on; empty: none.
std::string sandbox_interface() {
  auto store = RegistryStore::open(Hive::local_machine);
  if (!store) return {};
  auto v = store->value(u"Software\\Nelvo\\Overlay", u"UPnPInterface");
  if (v && *v && (*v)->kind == ValueKind::string) return wide_to_utf8((*v)->text);
  return {};
}

}  // namespace

// miniupnpc allocates the strings in `urls`; `have_urls` records that they were filled in and must
// be freed with the object.
struct UpnpGateway::State {
  UPNPUrls urls{};
  IGDdatas data{};
  bool have_urls = false;
  ~State() {
    if (have_urls) FreeUPNPUrls(&urls);
  }
};

UpnpGateway::UpnpGateway() : m_state(std::make_unique<State>()) {}
UpnpGateway::~UpnpGateway() = default;

std::expected<void, Error> UpnpGateway::find() {
  if (m_searched) return m_found;
  m_searched = true;
  std::string interface;
  if (in_sandbox() || destination_guard_on()) {
    interface = in_sandbox() ? sandbox_interface() : std::string();
    if (interface.empty()) {
      m_found = std::unexpected(Error{0, "no UPnP gateway search outside the sandbox's own network"});
      return m_found;
    }
  }
  int error = 0;
  UPNPDev* devices = upnpDiscover(2000, interface.empty() ? nullptr : interface.c_str(), nullptr, 0, 0, 2, &error);
  if (!devices) {
    m_found = std::unexpected(Error{error, "no UPnP gateway answered"});
    return m_found;
  }
  char lan[64] = {};
  const int rc = UPNP_GetValidIGD(devices, &m_state->urls, &m_state->data, lan, sizeof lan);
  freeUPNPDevlist(devices);
  // A gateway that was found but is not connected also fills in the URLs, so ownership is noted
  // before that result is rejected below.
  if (rc != 0) m_state->have_urls = true;
  if (rc != 1) {
    m_found = std::unexpected(Error{rc, "no connected UPnP Internet gateway"});
    return m_found;
  }
  m_found = {};
  return m_found;
}

bool UpnpGateway::add_mapping(bool enabled, std::uint16_t external_port, const std::string& description,
                              const std::string& protocol, const std::string& internal_client,
                              std::uint16_t internal_port) {
  // The order matters: a disabled mapping returns before find() and so starts no search.
  if (!enabled || !find()) return false;
  const std::string ext = std::to_string(external_port), in = std::to_string(internal_port);
  // The null remote host admits any outside address, and the lease of "0" asks for a mapping
  // without expiry.
  const int rc = UPNP_AddPortMapping(m_state->urls.controlURL, m_state->data.first.servicetype, ext.c_str(),
                                     in.c_str(), internal_client.c_str(), description.c_str(),
                                     upper(protocol).c_str(), nullptr, "0");
  return rc == UPNPCOMMAND_SUCCESS;
}

bool UpnpGateway::remove_mapping(std::uint16_t external_port, const std::string& protocol) {
  if (!find()) return false;
  const std::string ext = std::to_string(external_port);
  const int rc = UPNP_DeletePortMapping(m_state->urls.controlURL, m_state->data.first.servicetype, ext.c_str(),
                                        upper(protocol).c_str(), nullptr);
  return rc == UPNPCOMMAND_SUCCESS;
}

}  // namespace nelvo::platform
