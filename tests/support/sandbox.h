// A fresh temporary folder for one test, removed (without following links)
// when the test ends. Use it as NELVO_ROOT for anything that touches the machine.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace nelvo::testing {

class TempDir {
 public:
  TempDir();
  // A folder under `base` instead of the system's temporary folder.
  explicit TempDir(const std::filesystem::path& base);
  // A folder in memory (/dev/shm where there is one): for tests that write
  // and fsync thousands of times, where a disk only adds waiting.
  static TempDir in_memory();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }
  std::string str() const { return m_path.string(); }

 private:
  std::filesystem::path m_path;
};

// A whole file's bytes (empty when it cannot be read), and a file made of
// exactly these bytes.
inline std::string read_file_bytes(const std::filesystem::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}
inline void write_file_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace nelvo::testing
