// A sandboxed data root with its tfs, and helpers to build torrents and
// transfers for the BitTorrent tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "bt/engine.h"
#include "bt/metainfo.h"
#include "bt/transfer.h"
#include "core/clock.h"
#include "core/util.h"
#include "crypto/sha1.h"
#include "fs/fs.h"
#include "overlay/kzar.h"
#include "platform/paths.h"
#include "share/bt_services.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"

namespace nelvo::bt::test {

namespace fsys = std::filesystem;

// A file that can't be opened reads as an empty string, so a missing file and an empty one look
// the same to the caller.
inline std::string read_file(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces existing content. The stream closes on return, so a read straight afterwards sees all
// of the data.
inline void write_file(const fsys::path& p, const std::string& data) {
  fsys::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// A bencoded string: the length counts bytes, not characters, so "spam" becomes 4:spam and binary
// hashes pass through unchanged.
inline std::string bstr(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// Repeatable bytes that depend on the seed. The i >> 8 term stops the data from repeating every
// 256 bytes: with seed 1, byte 0 is 7 but byte 256 is 8, so misplaced blocks show up in a
// comparison.
inline std::string pattern(std::size_t size, int seed) {
  std::string d(size, '\0');
  for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<char>(seed * 7 + i * 13 + (i >> 8));
  return d;
}

// A metainfo for `data` split into files (path components, length).
struct FileSpec {
  // Left empty on a sole entry, this selects the single-file form in make_torrent.
  std::vector<std::string> path;
  std::size_t length;
};

// The file lengths should add up to data.size(), which is not checked here. piece_length must be
// above zero, or the hashing loop would not advance.
inline std::string make_torrent(const std::string& name, const std::vector<FileSpec>& files,
                                 const std::string& data, std::int32_t piece_length,
                                 const std::string& announce = "http://127.0.0.1:1/announce") {
  std::string pieces;
  // substr cuts the last piece short: 10 bytes with a piece length of 4 are hashed as 4, 4 and 2,
  // giving three 20-byte digests.
  for (std::size_t at = 0; at < data.size(); at += static_cast<std::size_t>(piece_length))
    pieces += crypto::TSha1::hash(std::string_view(data).substr(at, static_cast<std::size_t>(piece_length)));
  // Bencoded dictionaries need their keys sorted, so length or files comes first, then name, piece
  // length and pieces. Reordering them also changes the info hash.
  std::string info = "d";
  if (files.size() == 1 && files[0].path.empty()) {
    info += "6:lengthi" + std::to_string(files[0].length) + "e";
  } else {
    info += "5:filesl";
    for (const auto& f : files) {
      info += "d6:lengthi" + std::to_string(f.length) + "e4:pathl";
      for (const auto& c : f.path) info += bstr(c);
      info += "ee";
    }
    info += "e";
  }
  info += "4:name" + bstr(name) + "12:piece lengthi" + std::to_string(piece_length) + "e6:pieces" + bstr(pieces) + "e";
  return "d8:announce" + bstr(announce) + "4:info" + info + "e";
}

class BtSandbox : public ::testing::Test {
 protected:
  // The environment and user id are set before tfs is built, so whatever it reads from them
  // already points into the sandbox.
  BtSandbox() {
    m_env.set("NELVO_ROOT", m_root.str());
    m_env.set("HOME", "/home/tester");
    m_env.clear("XDG_DATA_HOME");
    m_env.clear("XDG_CONFIG_HOME");
    m_env.clear("NELVO_AS_ADMIN");
    m_env.clear("PKEXEC_UID");
    platform::set_effective_uid_for_tests(1000);
    fs::g_fs = new fs::tfs(u"tester", u"pc", u"0000000000000000", 0);
    sync = wide_to_utf8(fs::g_fs->sync_folder());
    data = wide_to_utf8(fs::g_fs->data_folder());
    wide_to_utf8(fs::g_fs->transactions_folder());
    reset_hub();
    overlay::g_kzar = &hub;
  }
  // Waits for the creators first, while the globals are still in place. g_kzar is cleared here
  // because the hub member it points to is destroyed right after this body.
  ~BtSandbox() override {
    ttorrent::wait_for_creators();
    ttorrent::set_engine_starter(nullptr);
    reset_hub();
    overlay::g_kzar = nullptr;
    delete fs::g_fs;
    fs::g_fs = nullptr;
    platform::set_effective_uid_for_tests(std::nullopt);
  }

  // Empties the engine's hand-over lists.
  static void reset_hub() {
    std::lock_guard lock(hand_over_lock());
    auto& lists = hand_over_lists();
    if (lists.new_transfers) {
      for (int i = 0; i < lists.new_transfers->count(); ++i)
        delete static_cast<tBittorrentTransfer*>(lists.new_transfers->Get(i));
    }
    if (lists.bt_sockets) {
      for (int i = 0; i < lists.bt_sockets->count(); ++i) delete static_cast<HandedOverSocket*>(lists.bt_sockets->Get(i));
    }
    // Drops the pointers just deleted, so a second call can't delete them again.
    lists = HandOverLists{};
  }

  // Transfers waiting on the hand-over list (taken from it).
  static std::vector<std::unique_ptr<tBittorrentTransfer>> take_new_transfers() {
    std::vector<std::unique_ptr<tBittorrentTransfer>> out;
    auto& hub = hand_over_lists();
    if (!hub.new_transfers) return out;
    for (int i = 0; i < hub.new_transfers->count(); ++i)
      out.emplace_back(static_cast<tBittorrentTransfer*>(hub.new_transfers->Get(i)));
    // The unique_ptrs own the transfers now; left on the list, they would be deleted again by
    // reset_hub.
    hub.new_transfers->Clear();
    return out;
  }

  std::string resume_path(const ByteString& info_hash) const {
    return data + "Data/TempDl/PBTHash_" + core::tutil::bytes_to_hex(info_hash) + ".dat";
  }

  // Declared before m_env, so the directory outlives the environment settings that name it.
  testing::TempDir m_root;
  testing::ScopedEnv m_env;
  core::ScopedManualClock m_clock;
  std::string sync, data;
  // The hub the engine reads the own address from and writes its figures to.
  overlay::tkzar hub;
};

}  // namespace nelvo::bt::test
