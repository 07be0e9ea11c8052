// Fuzz target: the firewall layer's notes as the last removal reads them
// back. Inside a sandbox, where no firewall tool is ever started, the input
// is the notes file beside a record of two rules. Taking back succeeds or
// fails with a message; the record only loses lines; what stays noted is
// lines of the input.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/firewall.h"

namespace {

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The sandbox of the whole run, removed when the program ends.
struct Sandbox {
  std::filesystem::path dir;
  Sandbox() {
    std::string name = (std::filesystem::temp_directory_path() / "nelvo-fuzz-firewall-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) std::abort();
    dir = name;
  }
  ~Sandbox() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const std::filesystem::path& sandbox() {
  static const Sandbox s;
  return s.dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nelvo::platform;
  if (size > (1 << 20)) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  ::setenv("NELVO_ROOT", sandbox().c_str(), 1);
  const auto folder = firewall_record_file().parent_path();
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  const std::string record = "open-port\tA\ttcp\t1\nauthorize-application\tB\t/b\n";
  std::ofstream(firewall_record_file(), std::ios::binary | std::ios::trunc) << record;
  std::ofstream(firewall_added_file(), std::ios::binary | std::ios::trunc) << input;

  auto r = take_back_firewall_rules();
  if (!r && r.error().message.empty()) std::abort();
  const auto before = lines_of(record);
  for (const auto& line : lines_of(slurp(firewall_record_file()))) {
    if (!before.contains(line)) std::abort();
  }
  const auto given = lines_of(input);
  for (const auto& line : lines_of(slurp(firewall_added_file()))) {
    if (!given.contains(line)) std::abort();
  }
  ::unsetenv("NELVO_ROOT");
  return 0;
}
