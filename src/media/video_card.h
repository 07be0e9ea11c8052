// The name of the machine's video card, from libpci: every display-class
// PCI device (class 0x03) is named from pci.ids ("vendor device"); one that
// pci.ids cannot name gives the name of its kernel driver (the DRM driver,
// from sysfs) instead. The last one wins; any failure gives an empty name.
#pragma once

#include <string>

namespace nelvo::media {

// `sysfs_root` is the sysfs mount ("/sys" on a real system; a fixture tree
// in tests); `pci_ids` the pci.ids file (empty: libpci's own default).
std::string QueryVideoCardName(const std::string& sysfs_root = "/sys", const std::string& pci_ids = {});

}  // namespace nelvo::media
