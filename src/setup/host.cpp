// The machine host of the updater: the program's folders through the
// platform's folder map, the machine's facts, and the HTTPS, zip and
// signature layers.
#include <sys/utsname.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "platform/paths.h"
#include "setup/updater.h"

namespace nelvo::setup {

namespace {

std::pair<int, int> kernel_version() {
  utsname u{};
  if (::uname(&u) != 0) return {0, 0};
  int major = 0, minor = 0;
  if (std::sscanf(u.release, "%d.%d", &major, &minor) < 1) return {0, 0};
  return {major, minor};
}

class MachineHost final : public UpdaterHost {
 public:
  UpdaterFolders folders() override {
    UpdaterFolders f;
    f.program = platform::program_folder();
    if (auto root = platform::ensure_data_root()) {
      if (auto t = platform::ensure_folder(*root / "transactions", 0700)) f.transactions = *t;
    }
    if (auto d = platform::desktop_folder()) f.desktop = *d;
    if (auto m = platform::programs_menu_folder()) f.programs_menu = *m;
    if (auto a = platform::autostart_folder()) f.autostart = *a;
    return f;
  }
  UpdaterSettings settings() override { return UpdaterSettings::load(); }
  ByteString machine_id() override {
    std::ifstream in(platform::rooted("/etc/machine-id"));
    std::string id;
    std::getline(in, id);
    return id;
  }
  std::pair<int, int> os_version() override { return kernel_version(); }
  ByteString user_agent() override { return "Nelvo Setup"; }
  std::unique_ptr<UpdateTransport> make_transport(const TransportOptions&) override {
    return nullptr;
  }
  std::expected<std::unique_ptr<PackageArchive>, std::string> open_archive(const fs::path&) override {
    return std::unexpected(std::string("no archive reader"));
  }
  std::unique_ptr<PackageVerifier> make_verifier(const ByteString&) override { return nullptr; }
  std::expected<void, std::string> create_shortcut(const fs::path&, const fs::path&) override {
    return std::unexpected(std::string("no shortcut layer"));
  }
};

}  // namespace

std::unique_ptr<UpdaterHost> make_machine_host() { return std::make_unique<MachineHost>(); }

}  // namespace nelvo::setup
