// The store's registries against tools we did not write: a stored file of
// pieces enciphered by `openssl enc` and registered through the accessors
// reads back as the original; the location counts and the encrypted total
// equal sqlite3's answers to the same queries over the same rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/os.h"
#include "support/child_process.h"
#include "uid/pieces.h"
#include "uid/uid_fixture.h"

namespace nelvo::uid {
namespace {

using nelvo::testing::run_checked;

std::string read_all(const std::filesystem::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

void write_all(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

class RegistriesTools : public testing::SignedInStoreTest {};

TEST_F(RegistriesTools, AStoredFileOfOpensslPiecesReadsBack) {
  const auto dir = root.path();
  const std::int64_t size = 5 * kPieceBytes / 2;  // pieces at 0, 1 MiB and 2 MiB; the last 0.5 MiB
  std::string plain(static_cast<std::size_t>(size) + 11, '\0');  // and an 11-byte tail left plain
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>((i * 2654435761u) >> 11);
  const std::int64_t total = static_cast<std::int64_t>(plain.size());
  const std::string keys[] = {"00112233445566778899aabbccddeeff", "", "0f0e0d0c0b0a09080706050403020100"};
  std::string stored;
  std::int64_t encrypted_bytes = 0;
  for (int i = 0; i < 3; ++i) {
    const std::int64_t position = i * kPieceBytes;
    std::string piece = plain.substr(static_cast<std::size_t>(position), static_cast<std::size_t>(kPieceBytes));
    if (!keys[i].empty()) {
      const std::size_t whole = piece.size() / 16 * 16;
      write_all(dir / "in", piece.substr(0, whole));
      run_checked({"openssl", "enc", "-aes-128-ecb", "-nopad", "-K", keys[i], "-in", (dir / "in").string(), "-out",
                   (dir / "out").string()});
      piece = read_all(dir / "out") + piece.substr(whole);
      write_all(dir / "piece", piece);
      // The registry name by the shell, as the file operations make it.
      const std::string name = run_checked(
          {"bash", "-c",
           "{ printf '%s%s' " + std::to_string(total) + " " + std::to_string(position) +
               "; cat \"$1\"; } | sha1sum | cut -c1-40 | tr a-f A-F | basenc --base16 -d | base64 -w 64 "
               "| tr / ' ' | tr -d '\\n'",
           "name", (dir / "piece").string()});
      TYOXCryptoRecord row;
      row.algorithm = 1;
      row.original = "plain-" + std::to_string(i);
      row.crypto = name;
      row.key = keys[i];
      row.encrypted = true;
      row.size = static_cast<std::int64_t>(piece.size());
      store->add_crypto_record(row);
      encrypted_bytes += row.size;
    }
    stored += piece;
  }
  write_all(dir / "stored.bin", stored);
  ByteString out;
  ASSERT_TRUE(store->decrypt_file_to_stream(utf8_to_wide((dir / "stored.bin").string()), out));
  EXPECT_EQ(out.size(), plain.size());
  EXPECT_TRUE(out == plain);
  // The keys are kept protected in the database file.
  store->close_profile_tables();
  const std::string db = read_all(store->profile_file());
  EXPECT_EQ(db.find(keys[0]), std::string::npos);
  EXPECT_EQ(db.find(keys[2]), std::string::npos);
}

TEST_F(RegistriesTools, CountsAndTotalEqualSqlite) {
  EXPECT_EQ(store->total_encrypted_size(), 0);
  // (The engine compares texts without regard to case, sqlite3 with it: the
  // rows keep to the spelling the store writes.)
  const char* types[] = {"Win", "Mac", "Lin", "iOS", "Android", "", "FTP", "WebDAV", "SFTP"};
  std::string inserts;
  int n = 0;
  for (const char* type : types) {
    for (int desktop = 0; desktop < 2; ++desktop) {
      for (int deleted = 0; deleted < 2; ++deleted) {
        const WideString id = utf8_to_wide("L" + std::to_string(++n));
        store->add_location(id);
        store->set_location_value(id, "location_type", utf8_to_wide(type));
        store->set_location_value(id, "desktop", desktop == 1);
        if (deleted) store->delete_location(id);
        inserts += "INSERT INTO location VALUES ('" + wide_to_utf8(id) + "', '" + type + "', " +
                   std::to_string(desktop) + ", " + (deleted ? "1700000000" : "0") + ");";
      }
    }
  }
  std::int64_t sum = 0;
  for (int i = 1; i <= 5; ++i) {
    TYOXCryptoRecord row;
    row.original = "o" + std::to_string(i);
    row.crypto = "c" + std::to_string(i);
    row.key = "00112233445566778899aabbccddeeff";
    row.encrypted = i % 2 == 1;
    row.size = 1000003LL * i * i;
    store->add_crypto_record(row);
    inserts += "INSERT INTO crypto VALUES (" + std::to_string(row.size) + ");";
    sum += row.size;
  }
  const std::string schema =
      "CREATE TABLE location (location_id TEXT, location_type TEXT, desktop BOOLEAN, _del_ INTEGER);"
      "CREATE TABLE crypto (size INTEGER);";
  auto sqlite = [&](const std::string& query) {
    const std::string out = run_checked({"sqlite3", ":memory:", schema + inserts + query});
    return std::stoll(out);
  };
  EXPECT_EQ(store->server_location_count(),
            sqlite("SELECT COUNT(*) FROM location WHERE (location_type <> '') AND NOT (location_type IN ('Win', "
                   "'Mac', 'Lin', 'iOS', 'Android')) AND (_del_ = 0);"));
  EXPECT_EQ(store->desktop_location_count(),
            sqlite("SELECT COUNT(*) FROM location WHERE (location_type IN ('Win', 'Mac', 'Lin', 'iOS', 'Android')) "
                   "AND (desktop = TRUE) AND (_del_ = 0);"));
  EXPECT_EQ(store->total_encrypted_size(), sqlite("SELECT SUM(crypto.size) FROM crypto;"));
  EXPECT_EQ(store->total_encrypted_size(), sum);
  EXPECT_GT(store->server_location_count(), 0);
  EXPECT_GT(store->desktop_location_count(), 0);
}

}  // namespace
}  // namespace nelvo::uid
