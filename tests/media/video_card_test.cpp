/*
 * Checks QueryVideoCardName against a made-up sysfs tree, with the installed lspci as the
 * reference for a known card's name. The tree grows step by step within one test, so an
 * expectation depends on the devices added before it. Last, tmme is pointed at the same tree to
 * see that it keeps its first answer.
 */
#include "media/video_card.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "converter_fixture.h"
#include "facade_fixture.h"
#include "media/mme.h"
#include "support/sandbox.h"

namespace nelvo::media {
namespace {

// One PCI function in a sysfs tree as libpci's sysfs method reads it.
void add_device(const std::filesystem::path& root, const std::string& slot, const std::string& vendor,
                const std::string& device, const std::string& cls, const std::string& driver = {}) {
  const auto dir = root / "bus/pci/devices" / slot;
  std::filesystem::create_directories(dir);
  const auto put = [&](const char* name, const std::string& text) { std::ofstream(dir / name) << text << "\n"; };
  put("vendor", vendor);
  put("device", device);
  put("class", cls);
  put("subsystem_vendor", "0x0000");
  put("subsystem_device", "0x0000");
  put("irq", "0");
  std::ofstream(dir / "resource");
  std::ofstream(dir / "config") << std::string(64, '\0');
  if (!driver.empty()) {
    std::filesystem::create_directories(root / "bus/pci/drivers" / driver);
    // The target is relative to the slot's own folder: four steps up from
    // bus/pci/devices/0000:02:00.0 reach root, and the last part of the path is the driver's name.
    std::filesystem::create_directory_symlink("../../../../bus/pci/drivers/" + driver, dir / "driver");
  }
}

// What `lspci -mm` prints for one slot of the same tree: "vendor device".
std::string lspci_name(const std::filesystem::path& root, const std::string& slot) {
  // sysfs.path wants the bus/pci folder, while QueryVideoCardName takes the root above it. With
  // hwdb off the names come from pci.ids, and 2>&1 brings an error message into the result.
  const std::string line = testing::run_capture("lspci -mm -A linux-sysfs -O hwdb.disable=1 -O sysfs.path='" +
                                                (root / "bus/pci").string() + "' -s " + slot + " 2>&1");
  std::vector<std::string> quoted;
  for (std::size_t at = line.find('"'); at != std::string::npos; at = line.find('"', at + 1)) {
    const std::size_t end = line.find('"', at + 1);
    if (end == std::string::npos) break;
    quoted.push_back(line.substr(at + 1, end - at - 1));
    at = end;
  }
  // The first three quoted fields are class, vendor and device. With fewer, the raw line comes
  // back in angle brackets, so a mismatch shows what lspci said.
  return quoted.size() >= 3 ? quoted[1] + " " + quoted[2] : "<" + line + ">";
}

TEST(VideoCard, TheLastDisplayControllerNamesTheCard) {
  nelvo::testing::TempDir tree;
  const auto root = tree.path();
  EXPECT_EQ(QueryVideoCardName(root.string()), "") << "no tree";
  std::filesystem::create_directories(root / "bus/pci/devices");
  EXPECT_EQ(QueryVideoCardName(root.string()), "") << "an empty bus";

  add_device(root, "0000:01:00.0", "0x10de", "0x1c03", "0x030000");  // the second controller
  // Added later but at a lower slot than 01:00.0, so being created last does not make it the
  // answer.
  add_device(root, "0000:00:02.0", "0x8086", "0x3e92", "0x030000");
  add_device(root, "0000:00:1f.3", "0x8086", "0xa348", "0x040300");  // audio: not a display
  const std::string second = lspci_name(root, "01:00.0");
  EXPECT_NE(second.find("NVIDIA"), std::string::npos) << second;
  EXPECT_EQ(QueryVideoCardName(root.string()), second);

  // A controller pci.ids does not know gives its DRM driver's name.
  add_device(root, "0000:02:00.0", "0x1234", "0xabcd", "0x030000", "bochs-drm");
  EXPECT_EQ(QueryVideoCardName(root.string()), "bochs-drm");

  // The facade asks once and keeps the name.
  testing::FakeAudio devices;
  TMmeSettings s;
  s.sysfs_root = root.string();
  tmme mme(0, s, &devices);
  EXPECT_EQ(mme.video_card_name(), "bochs-drm");
  // With the tree gone, the same name can only come from what mme kept at the first call.
  std::filesystem::remove_all(root / "bus");
  EXPECT_EQ(mme.video_card_name(), "bochs-drm");
}

}  // namespace
}  // namespace nelvo::media
