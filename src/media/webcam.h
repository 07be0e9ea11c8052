// The webcam as FFmpeg input: libavdevice's "v4l2" on the first V4L2 video
// capture device. The capture format and device are settings (tests feed
// lavfi's testsrc2 through them).
#pragma once

#include <string>

namespace nelvo::media {

// The first /dev/video* (in number order) whose VIDIOC_QUERYCAP reports
// video capture; empty when there is none. `dev_root` is "/dev" on a real
// system.
std::string FirstV4l2CaptureDevice(const std::string& dev_root = "/dev");

}  // namespace nelvo::media
