/*
 * Filters and sorts a directory's names first, then opens the candidates one by one until one
 * answers as a capture device.
 */
#include "media/webcam.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace nelvo::media {

std::string FirstV4l2CaptureDevice(const std::string& dev_root) {
  std::vector<std::pair<long, std::string>> nodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dev_root, ec)) {
    const std::string name = entry.path().filename().string();
    // One to four digits must follow "video", which also keeps the strtol below in range.
    if (name.rfind("video", 0) != 0 || name.size() == 5 || name.size() > 9) continue;
    const std::string digits = name.substr(5);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    nodes.emplace_back(std::strtol(digits.c_str(), nullptr, 10), entry.path().string());
  }
  // By number, so video2 comes before video10.
  std::sort(nodes.begin(), nodes.end());
  for (const auto& [number, path] : nodes) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    v4l2_capability cap{};
    const bool ok = ::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
    ::close(fd);
    if (!ok) continue;
    // `capabilities` covers the whole device, `device_caps` just this node; without the choice, a
    // webcam's metadata node could pass as capture.
    const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
    if ((caps & V4L2_CAP_VIDEO_CAPTURE) != 0) return path;
  }
  return {};
}

}  // namespace nelvo::media
