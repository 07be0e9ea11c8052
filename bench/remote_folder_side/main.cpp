// One folder operation through the file-operation worker and the FTP or SFTP
// location, in a process of its own (the remote benchmark's side beside
// curl's): the same copy a user starts, from the scan to the last file.
//   nelvo-remote-folder-side ftp|sftp down|up <host> <port> <user> <password>
//                            <remote folder> <local folder> <ca file> <sandbox>
// "up" copies the local folder into the remote folder's parent ("/up/x" for
// a remote folder "/up/x" made from a local folder "x"); "down" copies the
// remote folder into the local folder's parent. The program's machine root
// is the sandbox folder; the ca file (FTP) is its trusted extra root, and an
// SFTP host key seen for the first time is taken (the benchmark's own
// server on loopback). Exit 0 once every file arrived without an error;
// otherwise the errors go to stderr.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/dispatcher.h"
#include "fs/file_process.h"
#include "fs/fs.h"
#include "fs/remote.h"
#include "platform/registry.h"

namespace {

namespace stdfs = std::filesystem;
using namespace nelvo;

class Host : public fs::FileProcessHost {
 public:
  std::vector<WideString> errors;
  bool finished = false;
  void ShowErrorTile(fs::TFileProcess& p, std::uint8_t, const WideString& text) override {
    errors.push_back(text);
    p.ChooseSkip();
  }
  void Finished(fs::TFileProcess&) override { finished = true; }
};

WideString parent_of(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return utf8_to_wide(p.substr(0, p.find_last_of('/') + 1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 11) {
    std::fprintf(stderr, "usage: %s ftp|sftp down|up host port user password remote local ca sandbox\n", argv[0]);
    return 1;
  }
  const std::string protocol = argv[1];
  const bool down = std::string(argv[2]) == "down";
  const std::string host = argv[3];
  const stdfs::path sandbox = argv[10];
  ::setenv("NELVO_ROOT", (sandbox / "root").c_str(), 1);
  ::setenv("HOME", (sandbox / "home").c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("NELVO_AS_ADMIN", "1", 1);  // writes the sandbox's system store
  if (protocol == "ftp") {
    auto store = platform::RegistryStore::open(platform::Hive::local_machine);
    if (!store || !store->set_value(u"Software\\Nelvo\\Setup", u"ExtraCAFile",
                                    platform::RegValue::of_string(utf8_to_wide(argv[9])))) {
      std::fprintf(stderr, "cannot trust the ca file\n");
      return 2;
    }
  }
  core::dispatcher().set_main_thread();
  fs::tfs files(u"bench", u"host", u"BENCHCOMPUTER000", 2);
  fs::g_fs = &files;
  const WideString scheme = protocol == "ftp" ? u"ftp://" : u"sftp://";
  const WideString at = scheme + utf8_to_wide(host);
  fs::LocationRow row;
  row.alias = u"bench";
  row.location_id = u"BENCHLOCATION001";
  row.location_type = protocol == "ftp" ? u"FTP" : u"SFTP";
  row.uri = at;
  row.port = static_cast<std::uint16_t>(std::stoi(argv[4]));
  row.username = utf8_to_wide(argv[5]);
  row.password = utf8_to_wide(argv[6]);
  files.location_source = [row] { return std::optional<std::vector<fs::LocationRow>>({row}); };
  files.location_adapters_refresh();
  fs::set_host_key_confirm([](const WideString&, const WideString&) { return true; });
  fs::AdapterPtr server = files.adapter_for_location(row.location_id);
  if (!server) return 2;

  const std::string remote = argv[7];
  const std::string local = argv[8];
  fs::TAdapterFileInfo item;
  WideString destination;
  if (down) {
    item.path = at + utf8_to_wide(remote);
    item.folder = at + parent_of(remote);
    item.adapter = server.get();
    destination = parent_of(local);
  } else {
    item.path = utf8_to_wide(local);
    item.folder = parent_of(local);
    item.adapter = &files;
    destination = at + parent_of(remote);
  }
  Host host_window;
  {
    fs::TFileProcess process(&host_window, fs::TYOXProcessType::ptCopy, {item});
    process.Shared().destination_root = destination;
    process.Start();
    while (!host_window.finished) core::dispatcher().wait_for_work(20);
    process.WaitFor();
  }
  server.reset();
  fs::g_fs = nullptr;
  for (const WideString& e : host_window.errors) std::fprintf(stderr, "error: %s\n", wide_to_utf8(e).c_str());
  return host_window.errors.empty() ? 0 : 4;
}
