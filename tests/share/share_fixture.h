// Shared set-up of the share index tests: a share index over folders of a
// fresh temporary folder, and small file helpers.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "core/util.h"
#include "crypto/sha1.h"
#include "share/index.h"
#include "support/sandbox.h"

namespace nelvo::share::test {

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Bytes that differ from file to file (seeded by `seed`).
inline std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Noise that the media readers take for a 32 kbit/s MPEG 1 layer III stream:
// a frame header every 104 bytes (valid from 400 bytes on).
inline std::string framed_mp3(std::size_t n, unsigned seed) {
  std::string s = noise(n, seed);
  for (std::size_t at = 0; at + 4 <= n; at += 104) s.replace(at, 4, std::string("\xFF\xFB\x10\x00", 4));
  return s;
}

// Noise behind a JPEG start and a 64 x 64 three-component frame header.
inline std::string framed_jpeg(std::size_t n, unsigned seed) {
  std::string s = noise(n, seed);
  const std::string head("\xFF\xD8\xFF\xE0\x00\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0\xFF\xC0\x00\x11\x08\x00\x40\x00\x40\x03", 30);
  if (n >= head.size()) s.replace(0, head.size(), head);
  return s;
}

inline ByteString sha1(std::string_view bytes) { return crypto::TSha1::hash(bytes); }

// Output of a shell command (the standard tools the tests check against).
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

struct ShareDirs {
  testing::TempDir dir;
  std::filesystem::path cache = dir.path() / "cache";
  std::filesystem::path transactions = dir.path() / "transactions";
  ShareDirs() {
    std::filesystem::create_directories(cache);
    std::filesystem::create_directories(transactions);
  }
  SyncPaths paths() const { return SyncPaths{cache, transactions, "sharel.pgp", "shareh.pgp"}; }
};

inline std::unique_ptr<record_shared_file> shared(const ByteString& hash, std::uint64_t size, std::uint8_t media_type,
                                                  const ByteString& path = "/s/file.bin") {
  auto r = std::make_unique<record_shared_file>();
  r->hash = hash;
  r->key = core::tutil::hash_sum16(hash);
  r->size = size;
  r->media_type = nelvo::overlay::media_type_of(media_type);
  r->path = path;
  return r;
}

}  // namespace nelvo::share::test
