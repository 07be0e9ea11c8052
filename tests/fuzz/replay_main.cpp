// Runs one of an area's fuzz targets over saved inputs, for the test suite:
//   fuzz_<area> <target> <input file or folder>...
// Folders are read in name order. An input that crashes or trips a sanitizer
// fails the run; the name printed last before the report is the input that
// did it.
#include "replay_main.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const nelvo::fuzz::Entry* target = nullptr;
  for (const auto* e = nelvo::fuzz::entries; e->name != nullptr; ++e)
    if (argc > 1 && std::strcmp(e->name, argv[1]) == 0) target = e;
  if (target == nullptr) {
    std::fprintf(stderr, "usage: %s <target> <inputs>...; targets:", argv[0]);
    for (const auto* e = nelvo::fuzz::entries; e->name != nullptr; ++e) std::fprintf(stderr, " %s", e->name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 2; i < argc; ++i) {
    const fs::path arg = argv[i];
    if (fs::is_directory(arg)) {
      for (const auto& entry : fs::directory_iterator(arg))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    } else if (fs::is_regular_file(arg)) {
      inputs.push_back(arg);
    } else {
      std::fprintf(stderr, "no such input: %s\n", argv[i]);
      return 2;
    }
  }
  // A target that replays nothing proves nothing: an empty corpus is an error.
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 2;
  }
  std::sort(inputs.begin(), inputs.end());
  for (const auto& path : inputs) {
    std::printf("%s\n", path.filename().c_str());
    std::fflush(stdout);
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    target->run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("%zu inputs replayed\n", inputs.size());
  return 0;
}
