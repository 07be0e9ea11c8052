#include "media/video_card.h"

#include <algorithm>
#include <filesystem>
#include <tuple>
#include <vector>
#include <system_error>

extern "C" {
#include <pci/pci.h>
}

namespace nelvo::media {

namespace {

// libpci reports fatal errors through this hook and expects it not to
// return; the query runs without one (the sysfs method reports missing
// folders as an empty bus), so this only stops a stray message.
void quiet(char*, ...) {}

std::string driver_name(const std::string& sysfs_root, const pci_dev* dev) {
  char slot[32];
  std::snprintf(slot, sizeof slot, "%04x:%02x:%02x.%d", dev->domain, dev->bus, dev->dev, dev->func);
  std::error_code ec;
  const auto target =
      std::filesystem::read_symlink(std::filesystem::path(sysfs_root) / "bus/pci/devices" / slot / "driver", ec);
  if (ec) return {};
  return target.filename().string();
}

}  // namespace

std::string QueryVideoCardName(const std::string& sysfs_root, const std::string& pci_ids) {
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::path(sysfs_root) / "bus/pci/devices", ec)) return {};
  pci_access* pacc = pci_alloc();
  if (pacc == nullptr) return {};
  pacc->method = PCI_ACCESS_SYS_BUS_PCI;
  pacc->warning = quiet;
  pacc->debug = quiet;
  const std::string sysfs_param = sysfs_root + "/bus/pci";
  pci_set_param(pacc, const_cast<char*>("sysfs.path"), const_cast<char*>(sysfs_param.c_str()));
  // Names from pci.ids only: the udev hardware database is a second source
  // that libpci would otherwise consult (and whose handle it never frees).
  pci_set_param(pacc, const_cast<char*>("hwdb.disable"), const_cast<char*>("1"));
  if (!pci_ids.empty()) pci_set_name_list_path(pacc, const_cast<char*>(pci_ids.c_str()), 0);
  pci_init(pacc);
  pci_scan_bus(pacc);
  // The bus order lspci shows: the scan's list has no promised order.
  std::vector<pci_dev*> devices;
  for (pci_dev* dev = pacc->devices; dev != nullptr; dev = dev->next) devices.push_back(dev);
  std::sort(devices.begin(), devices.end(), [](const pci_dev* a, const pci_dev* b) {
    return std::tie(a->domain, a->bus, a->dev, a->func) < std::tie(b->domain, b->bus, b->dev, b->func);
  });
  std::string name;
  for (pci_dev* dev : devices) {
    pci_fill_info(dev, PCI_FILL_IDENT | PCI_FILL_CLASS);
    if ((dev->device_class >> 8) != 0x03) continue;
    char buf[512];
    const char* found = pci_lookup_name(pacc, buf, sizeof buf,
                                        PCI_LOOKUP_VENDOR | PCI_LOOKUP_DEVICE | PCI_LOOKUP_NO_NUMBERS,
                                        dev->vendor_id, dev->device_id);
    name = found != nullptr ? std::string(found) : driver_name(sysfs_root, dev);
  }
  pci_cleanup(pacc);
  return name;
}

}  // namespace nelvo::media
