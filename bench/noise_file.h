// A file of seeded random bytes for the download benchmarks, with the
// file's SHA-1 and the SHA-1 of each piece at the share index's piece size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "core/types.h"
#include "crypto/sha1.h"
#include "share/file_io.h"
#include "share/index.h"

namespace nelvo::bench {

struct NoiseFile {
  ByteString hash;
  std::vector<ByteString> pieces;
};

inline NoiseFile write_noise_file(const std::filesystem::path& file, std::uint64_t bytes, std::uint64_t seed) {
  NoiseFile made;
  std::mt19937_64 gen(seed);
  std::ofstream out(file, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 16);
  crypto::TSha1 whole;
  for (std::uint64_t done = 0; done < bytes; done += block.size() * 8) {
    for (auto& v : block) v = gen();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    whole.Update(block.data(), block.size() * 8);
  }
  out.close();
  whole.Final();
  made.hash = whole.GetDigest();
  const std::uint32_t piece = share::tsync::piece_size_for(bytes);
  platform::UniqueFd fd = share::io::open_read(file);
  for (std::uint64_t at = 0; at < bytes; at += piece)
    made.pieces.push_back(crypto::TSha1::hash(share::io::read_at(fd.get(), at, piece)));
  return made;
}

}  // namespace nelvo::bench
