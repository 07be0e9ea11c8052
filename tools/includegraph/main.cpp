// nelvo-includegraph <graph file> <source root>
//
// The graph file has one statement a line:
//   library <target> <folder>...   a library and the folders it builds from
//                                  (relative to the source root; a folder's
//                                  subfolders are not part of it)
//   links <target> <target>...     what a library links
//   sees <target> <header>...      a header-only piece of a library it does
//                                  not link that it may include anyway
//   program <target> <path>...     a test, fuzz or benchmark program and its
//                                  sources: folders (not their subfolders) or
//                                  single files, relative to the source root
//   layer <target> <target>...     the libraries a program exercises
// An include "a/b/c.h" belongs to the library whose folder is the longest
// prefix of "<source root>/src/a/b"; a program's include belongs to a library
// only when src/a/b/c.h exists (its own headers and the test support are
// not libraries). A library's folder may lie inside another library's
// folder only when it links that library, directly or through others.
// Exit 0 when every include stays inside the including library's or
// program's link closure, every program links only what its layer reaches
// and no folder lies inside one it does not build on; 1 with one line per
// fault (file:line: what and why, the program and the library above its
// layer, or the folder and the one it lies in); 2 when the graph cannot be
// read.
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
  std::map<std::string, std::vector<std::string>> program_paths;
  std::map<std::string, std::set<std::string>> layers;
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
      } else if (kind == "program") {
        g.program_paths[target].push_back(word);
      } else if (kind == "layer") {
        g.layers[target].insert(word);
      } else {
        return false;
      }
    }
    if (kind == "links") g.links[target];
    if (kind == "program") g.program_paths[target];
    if (kind == "layer") g.layers[target];
  }
  return !g.folder_library.empty();
}

// Everything `libs` reach through their links, themselves included.
std::set<std::string> closure(const Graph& g, const std::set<std::string>& libs) {
  std::set<std::string> seen = libs;
  std::vector<std::string> todo(libs.begin(), libs.end());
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
  // A library's folder inside another library's folder reads as a part of
  // that library: it may be so only when it builds on it (platform/gui on
  // platform), never when it lies below it or beside it, or the tree would
  // show the graph upside down.
  for (const auto& [inner, inner_lib] : g.folder_library) {
    for (const auto& [outer, outer_lib] : g.folder_library) {
      if (inner_lib == outer_lib || !inner.starts_with(outer + "/")) continue;
      if (closure(g, {inner_lib}).contains(outer_lib)) continue;
      std::printf("%s: the folder of %s lies inside %s, the folder of %s, which it does not build on\n",
                  inner.c_str(), inner_lib.c_str(), outer.c_str(), outer_lib.c_str());
      ++faults;
    }
  }
  // Reports each include of `file` whose library is not in `reach`; false
  // when the file cannot be read.
  auto check_file = [&](const stdfs::path& file, const std::string& shown, const std::set<std::string>& reach,
                        const std::set<std::string>* seen_headers, const std::string& who, bool program) {
    std::ifstream in(file);
    if (!in) return false;
    std::string line, include;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      if (!quoted_include(line, include)) continue;
      const stdfs::path under_src = stdfs::path("src/" + include).lexically_normal();
      if (program && (!under_src.generic_string().starts_with("src/") || !stdfs::is_regular_file(root / under_src))) {
        continue;
      }
      const std::string dir = under_src.parent_path().generic_string();
      const std::string* target = owner_of(g, dir);
      if (target == nullptr || reach.contains(*target)) continue;
      if (seen_headers != nullptr && seen_headers->contains(include)) continue;
      std::printf("%s:%d: includes \"%s\" of %s, which %s does not link\n", shown.c_str(), number, include.c_str(),
                  target->c_str(), who.c_str());
      ++faults;
    }
    return true;
  };
  // The .h and .cpp files of a folder (not its subfolders), in order.
  auto sources_of = [&](const std::string& folder, std::vector<stdfs::path>& files) {
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(root / folder, ec)) {
      const std::string ext = entry.path().extension().string();
      if (entry.is_regular_file() && (ext == ".h" || ext == ".cpp")) files.push_back(entry.path());
    }
    if (ec) {
      std::fprintf(stderr, "nelvo-includegraph: cannot list %s\n", (root / folder).c_str());
      return false;
    }
    std::sort(files.begin(), files.end());
    return true;
  };

  for (const auto& [folder, lib] : g.folder_library) {
    const std::set<std::string> reach = closure(g, {lib});
    const auto seen_headers = g.sees.find(lib);
    std::vector<stdfs::path> files;
    if (!sources_of(folder, files)) return 2;
    for (const stdfs::path& file : files) {
      check_file(file, folder + "/" + file.filename().string(), reach,
                 seen_headers != g.sees.end() ? &seen_headers->second : nullptr, lib, false);
    }
  }

  for (const auto& [program, paths] : g.program_paths) {
    const auto linked = g.links.find(program);
    const std::set<std::string> direct = linked != g.links.end() ? linked->second : std::set<std::string>{};
    const std::set<std::string> reach = closure(g, direct);
    // What the libraries it reaches may see, it may see too.
    std::set<std::string> seen_headers;
    for (const std::string& lib : reach) {
      if (auto it = g.sees.find(lib); it != g.sees.end()) seen_headers.insert(it->second.begin(), it->second.end());
    }
    // A program links what it exercises and what those reach, nothing above.
    const auto layer = g.layers.find(program);
    if (layer != g.layers.end()) {
      const std::set<std::string> allowed = closure(g, layer->second);
      for (const std::string& lib : direct) {
        if (allowed.contains(lib)) continue;
        std::string names;
        for (const std::string& l : layer->second) names += (names.empty() ? "" : " ") + l;
        std::printf("%s: links %s, above its layer (%s)\n", program.c_str(), lib.c_str(), names.c_str());
        ++faults;
      }
    }
    for (const std::string& path : paths) {
      std::vector<stdfs::path> files;
      if (stdfs::is_directory(root / path)) {
        if (!sources_of(path, files)) return 2;
      } else {
        files.push_back(root / path);
      }
      for (const stdfs::path& file : files) {
        const std::string shown = stdfs::relative(file, root).generic_string();
        if (!check_file(file, shown, reach, &seen_headers, program, true)) {
          std::fprintf(stderr, "nelvo-includegraph: cannot read %s\n", file.c_str());
          return 2;
        }
      }
    }
  }
  return faults == 0 ? 0 : 1;
}
