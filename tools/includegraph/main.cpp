// nelvo-includegraph <graph file> <source root>
//
// The graph file has one statement a line:
//   library <target> <folder>...   a library and the folders it builds from
//                                  (relative to the source root; a folder's
//                                  subfolders are not part of it)
//   links <target> <target>...     what a library links
//   sees <target> <header>...      a header-only piece of a library it does
//                                  not link that it may include anyway
// An include "a/b/c.h" belongs to the library whose folder is the longest
// prefix of "<source root>/src/a/b". Exit 0 when every include stays inside
// the including library's link closure; 1 with one line per offending include
// (file:line: what and why); 2 when the graph cannot be read.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace stdfs = std::filesystem;

namespace {

struct Graph {
  std::map<std::string, std::string> folder_library;  // "src/core" -> nelvo_core
  std::map<std::string, std::set<std::string>> links;
  std::map<std::string, std::set<std::string>> sees;
};

bool read_graph(const std::string& path, Graph& g) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind, target, word;
    if (!(words >> kind)) continue;
    if (kind.starts_with("#")) continue;
    if (!(words >> target)) return false;
    while (words >> word) {
      if (kind == "library") {
        g.folder_library[word] = target;
      } else if (kind == "links") {
        g.links[target].insert(word);
      } else if (kind == "sees") {
        g.sees[target].insert(word);
      } else {
        return false;
      }
    }
    if (kind == "links") g.links[target];
  }
  return !g.folder_library.empty();
}

// Everything `lib` reaches through its links, itself included.
std::set<std::string> closure(const Graph& g, const std::string& lib) {
  std::set<std::string> seen{lib};
  std::vector<std::string> todo{lib};
  while (!todo.empty()) {
    const std::string at = todo.back();
    todo.pop_back();
    auto it = g.links.find(at);
    if (it == g.links.end()) continue;
    for (const std::string& next : it->second) {
      if (seen.insert(next).second) todo.push_back(next);
    }
  }
  return seen;
}

// The library whose folder is the longest prefix of `dir` ("src/platform/gui").
const std::string* owner_of(const Graph& g, const std::string& dir) {
  const std::string* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [folder, lib] : g.folder_library) {
    if (dir == folder || dir.starts_with(folder + "/")) {
      if (folder.size() > best_len) best = &lib, best_len = folder.size();
    }
  }
  return best;
}

// The quoted include of a line, if any.
bool quoted_include(const std::string& line, std::string& out) {
  std::size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] != '#') return false;
  i = line.find_first_not_of(" \t", i + 1);
  if (i == std::string::npos || line.compare(i, 7, "include") != 0) return false;
  const std::size_t open = line.find('"', i + 7);
  if (open == std::string::npos) return false;
  const std::size_t close = line.find('"', open + 1);
  if (close == std::string::npos) return false;
  out = line.substr(open + 1, close - open - 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: nelvo-includegraph <graph file> <source root>\n");
    return 2;
  }
  Graph g;
  if (!read_graph(argv[1], g)) {
    std::fprintf(stderr, "nelvo-includegraph: cannot read the library graph %s\n", argv[1]);
    return 2;
  }
  const stdfs::path root = argv[2];
  int faults = 0;
  for (const auto& [folder, lib] : g.folder_library) {
    const std::set<std::string> reach = closure(g, lib);
    const auto seen_headers = g.sees.find(lib);
    std::error_code ec;
    std::vector<stdfs::path> files;
    for (const auto& entry : stdfs::directory_iterator(root / folder, ec)) {
      const std::string ext = entry.path().extension().string();
      if (entry.is_regular_file() && (ext == ".h" || ext == ".cpp")) files.push_back(entry.path());
    }
    if (ec) {
      std::fprintf(stderr, "nelvo-includegraph: cannot list %s\n", (root / folder).c_str());
      return 2;
    }
    std::sort(files.begin(), files.end());
    for (const stdfs::path& file : files) {
      std::ifstream in(file);
      std::string line, include;
      int number = 0;
      while (std::getline(in, line)) {
        ++number;
        if (!quoted_include(line, include)) continue;
        const std::string dir = stdfs::path("src/" + include).parent_path().generic_string();
        const std::string* target = owner_of(g, dir);
        if (target == nullptr || reach.contains(*target)) continue;
        if (seen_headers != g.sees.end() && seen_headers->second.contains(include)) continue;
        std::printf("%s/%s:%d: includes \"%s\" of %s, which %s does not link\n", folder.c_str(),
                    file.filename().c_str(), number, include.c_str(), target->c_str(), lib.c_str());
        ++faults;
      }
    }
  }
  return faults == 0 ? 0 : 1;
}
