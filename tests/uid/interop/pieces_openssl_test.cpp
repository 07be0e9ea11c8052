// Stored files read back piece by piece against tools we did not write:
// pieces enciphered by `openssl enc -aes-128-ecb -nopad` (a short tail left
// plain), piece names computed by a shell script with sha1sum and base64.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "support/child_process.h"
#include "support/sandbox.h"
#include "uid/pieces.h"

namespace nelvo::uid {
namespace {

using testing::run_checked;

using testing::read_file_bytes;
using testing::write_file_bytes;

// The registry name of a piece, by the shell: SHA-1 of size, position and
// bytes; Base64 in 64-column lines; "/" as a blank.
std::string script_name(const std::filesystem::path& piece, std::int64_t size, std::int64_t position) {
  const std::string script = "{ printf '%s%s' " + std::to_string(size) + " " + std::to_string(position) +
                             "; cat \"$1\"; } | sha1sum | cut -c1-40 | tr a-f A-F | basenc --base16 -d "
                             "| base64 -w 64 | tr / ' ' | tr -d '\\n'";
  return run_checked({"bash", "-c", script, "name", piece.string()});
}

TEST(PiecesOpenssl, EncipheredAndPlainPiecesReadBack) {
  testing::TempDir dir;
  const std::int64_t size = 5 * kPieceBytes / 2 + 9;  // 2.5 MiB and a short tail
  std::string plain(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string keys[] = {"000102030405060708090a0b0c0d0e0f", "", "2b7e151628aed2a6abf7158809cf4f3c"};

  // Pieces 0 and 2 enciphered by openssl (the last one's 9-byte tail plain),
  // piece 1 stored plain and not registered.
  std::string stored;
  std::map<ByteString, PieceCipher> registry;
  for (int i = 0; i < 3; ++i) {
    const std::int64_t position = i * kPieceBytes;
    std::string piece = plain.substr(static_cast<std::size_t>(position), static_cast<std::size_t>(kPieceBytes));
    if (!keys[i].empty()) {
      const std::size_t whole = piece.size() / 16 * 16;
      write_file_bytes(dir.path() / "in", piece.substr(0, whole));
      run_checked({"openssl", "enc", "-aes-128-ecb", "-nopad", "-K", keys[i], "-in", (dir.path() / "in").string(),
                   "-out", (dir.path() / "out").string()});
      piece = read_file_bytes(dir.path() / "out") + piece.substr(whole);
      ASSERT_NE(piece, plain.substr(static_cast<std::size_t>(position), piece.size()));
      write_file_bytes(dir.path() / "piece", piece);
      const std::string name = script_name(dir.path() / "piece", size, position);
      ASSERT_EQ(name, piece_name(size, position, piece));
      registry[name] = PieceCipher{true, keys[i]};
    }
    stored += piece;
  }
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(size));

  crypto::TBTAES128 cipher;
  std::istringstream in(stored);
  ByteString out;
  std::vector<ByteString> asked;
  ASSERT_TRUE(decrypt_pieces(
      in, size,
      [&](const ByteString& name) -> std::optional<PieceCipher> {
        asked.push_back(name);
        auto it = registry.find(name);
        if (it == registry.end()) return std::nullopt;
        return it->second;
      },
      cipher, out));
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_TRUE(out == plain);

  // A registered piece marked not enciphered stays as stored; a stream that
  // ends early is a failure.
  for (auto& [name, row] : registry) row.encrypted = false;
  std::istringstream again(stored);
  ByteString as_stored;
  ASSERT_TRUE(decrypt_pieces(again, size, [&](const ByteString& n) { return std::optional(registry[n]); }, cipher,
                             as_stored));
  EXPECT_TRUE(as_stored == stored);
  std::istringstream short_in(stored.substr(0, 1000));
  ByteString partial;
  EXPECT_FALSE(decrypt_pieces(short_in, size, [](const ByteString&) { return std::optional<PieceCipher>(); }, cipher,
                              partial));
}

}  // namespace
}  // namespace nelvo::uid
