// The generated skins and sprites: every catalogued image exists at 1x and
// 2x with its size, every sprite folder holds exactly its frames, and each
// file is a sound PNG (chunk checksums and the inflated image data checked
// with zlib, not with the library that wrote them).
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "../../tools/skingen/catalog.h"
#include "core/util.h"

namespace {

namespace fs = std::filesystem;
using nelvo::core::tutil;
using namespace nelvo::skingen;

// The build's tools folder: NELVO_TOOLS_DIR when the runner sets it, else
// found from this binary, which the build puts in <build>/tests.
fs::path generated_dir() {
  // An empty variable counts as unset, so that the result does not become the relative path
  // skingen/generated.
  const char* tools = std::getenv("NELVO_TOOLS_DIR");
  if (tools != nullptr && *tools != '\0') return fs::path(tools) / "skingen" / "generated";
  std::error_code ec;
  // The error_code form does not throw when the link cannot be read; self is then empty and the
  // caller's directory check fails instead. For a binary at build/tests/x, the two parent_path
  // steps give build.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return self.parent_path().parent_path() / "tools" / "skingen" / "generated";
}

std::string read_file(const fs::path& p) {
  // Opening at the end makes tellg return the size, so the string is allocated once and then
  // filled from the start. A file that cannot be opened gives an empty string, which inspect_png
  // reports as not a PNG.
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string out(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

std::uint32_t be32(const std::string& s, std::size_t at) {
  // Each byte goes through uint8_t because a plain char may be signed, and a byte such as 0x89
  // would then spread ones over the higher bits. The bytes 00 00 01 0C give 268. The caller must
  // have checked that four bytes exist at that offset.
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

struct Png {
  // The error stays the first member because inspect_png returns failures as brace lists in member
  // order, with both sizes zero.
  std::string error;  // empty when sound
  std::uint32_t width = 0, height = 0;
};

// Walks the chunks, checks each CRC, and (when `inflate`) inflates the image
// data to the exact size 8-bit RGB(A) rows with their filter bytes must have.
Png inspect_png(const fs::path& path, bool inflate = true) {
  Png png;
  const std::string d = read_file(path);
  // The length test comes first, so an empty or very short file stops here.
  if (d.size() < 8 || d.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {"not a PNG", 0, 0};
  std::size_t at = 8;
  std::string idat;
  int channels = 0;
  bool ended = false;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, 12 bytes besides the
  // data. The loop condition guarantees that length and type can be read; the check after it
  // guarantees the data and the CRC.
  while (at + 12 <= d.size() && !ended) {
    const std::uint32_t len = be32(d, at);
    if (at + 12 + len > d.size()) return {"chunk runs past the end", 0, 0};
    const std::string type = d.substr(at + 4, 4);
    const auto* body = reinterpret_cast<const Bytef*>(d.data() + at + 4);
    // The CRC covers the type and the data but not the length, so body starts at the type and len
    // + 4 bytes are summed. The stored CRC follows the data, at offset 8 + len from the chunk's
    // start.
    if (crc32(0, body, len + 4) != be32(d, at + 8 + len)) return {"bad CRC in " + type, 0, 0};
    if (type == "IHDR") {
      // The chunk's data starts at offset 8: width, height, then depth at 16, colour type at 17
      // and interlace at 20.
      png.width = be32(d, at + 8);
      png.height = be32(d, at + 12);
      const int depth = std::uint8_t(d[at + 16]), colour = std::uint8_t(d[at + 17]), interlace = std::uint8_t(d[at + 20]);
      // Only non-interlaced 8-bit RGB (2) and RGBA (6) pass, because the row size worked out below
      // holds for no other layout.
      if (depth != 8 || interlace != 0 || (colour != 6 && colour != 2)) return {"unexpected pixel format", 0, 0};
      channels = colour == 6 ? 4 : 3;
    } else if (type == "IDAT") {
      // One zlib stream may be split over several IDAT chunks at arbitrary points, so the pieces
      // are joined before inflating.
      idat.append(d, at + 8, len);
    } else if (type == "IEND") {
      ended = true;
    }
    at += 12 + len;
  }
  // channels is still 0 if no IHDR was met, and ended is false if the file stops between chunks
  // before IEND.
  if (!ended || channels == 0) return {"missing IHDR or IEND", 0, 0};
  if (!inflate) return png;
  // Each row has one filter byte before its pixels. A 79 by 77 RGBA picture needs 77 * (1 + 79 *
  // 4) = 24409 bytes.
  uLongf expected = static_cast<uLongf>(png.height) * (1 + static_cast<uLongf>(png.width) * channels);
  // The spare byte lets a stream that is one byte too long show up as got != expected; a longer
  // one makes uncompress return an error.
  std::vector<Bytef> raw(expected + 1);
  // got carries the buffer's capacity in and the number of bytes written out.
  uLongf got = raw.size();
  if (uncompress(raw.data(), &got, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK || got != expected)
    return {"image data does not inflate to its rows", 0, 0};
  return png;
}

// Sizes fixed by the layouts that place these pictures, written out here
// apart from the catalogue so a slip in either shows.
struct Expected {
  const char* name;
  int w, h;
};
// These are 1x sizes. The lookup compares whole names, so the spelling here must equal the
// catalogue's, "ib_botom_right" included.
const Expected kLayoutSizes[] = {
    {"glass_white_tl", 79, 77},          {"glass_black_tr", 80, 77},           {"glass_white_bl", 79, 83},
    {"glass_black_br", 80, 83},          {"glass_white_hd_l", 8, 28},          {"glass_black_hd_r", 8, 28},
    {"glass_blick_small", 178, 26},      {"white_navigation_left_base", 28, 47}, {"black_navigation_right", 20, 20},
    {"app_hd_window_controls_red", 20, 20}, {"app_hint_left", 12, 19},         {"app_hint_arrow_down", 12, 12},
    {"ib_top_left", 26, 61},             {"ib_botom_right", 26, 59},           {"ib_header_left", 268, 29},
    {"ib_header_right", 268, 29},        {"app_checkbox_checked_white", 16, 16}, {"app_radiobutton_empty_hover_black", 16, 16},
    {"btn_shadow_left", 9, 33},          {"btn_shadow", 1, 33},                {"btn_red_right_dark", 9, 33},
    {"btn_gray_light", 1, 33},           {"app_bevel_left", 80, 2},            {"app_bevel_middle", 1, 2},
    {"app_progress_slider_base_left_white", 5, 9}, {"app_progress_slider_right_pin_black", 6, 7},
    {"app_progress_slider_center_white", 1, 7},    {"round_progress_base", 128, 128},
    {"app_notification_online_24", 24, 24},        {"app_notification_away_avatar_128", 128, 128},
    {"app_notification_outer_shadow_36", 44, 44},  {"app_notification_outer_shadow_128", 140, 140},
    {"trans_white_top_left", 8, 8},      {"uid_eye_off", 16, 10},              {"edits_search_arrowdown_grey", 13, 14},
    {"edits_search_search_dark", 14, 14}, {"app_box_arrow_down_blue", 11, 11}, {"mm_hd_menu_bar_left_icon", 17, 17},
    {"mm_menu_side_pxl", 1, 23},         {"mm_ddm_l_up", 13, 17},              {"mm_sm_r_dwn", 13, 36},
    {"mm_ddm_hover_l", 4, 28},           {"copy_control_pause_gray", 13, 13},  {"protocol_dropbox_on", 22, 22},
};

TEST(SkinCatalogue, NamesAreUniqueLowerCaseAndPiecesLieInsideTheirElements) {
  std::set<std::string> names;
  for (const auto& s : skin_images()) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(names.insert(s.name).second) << "listed twice";
    // skin_file upper-cases the names, so two that differed only in case would claim the same
    // file. The cast is needed because islower and isdigit are undefined for negative char values.
    for (char c : s.name) EXPECT_TRUE(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_');
    EXPECT_GT(s.width, 0);
    EXPECT_GT(s.height, 0);
    EXPECT_GE(s.origin_x(), 0);
    EXPECT_GE(s.origin_y(), 0);
    // A piece may touch the far edge but not pass it: origin 72 with width 8 just fits a vw of 80.
    EXPECT_LE(s.origin_x() + s.width, s.vw);
    EXPECT_LE(s.origin_y() + s.height, s.vh);
  }
  for (const auto& e : kLayoutSizes) {
    SCOPED_TRACE(e.name);
    // Without this flag, a name that is gone from the catalogue would pass unnoticed, since the
    // inner loop would compare nothing.
    bool found = false;
    for (const auto& s : skin_images()) {
      if (s.name != e.name) continue;
      found = true;
      EXPECT_EQ(s.width, e.w);
      EXPECT_EQ(s.height, e.h);
    }
    EXPECT_TRUE(found);
  }
}

TEST(SkinCatalogue, EveryColourWordHasSixButtonPiecesAndEveryThemeItsGlass) {
  std::set<std::string> names;
  for (const auto& s : skin_images()) names.insert(s.name);
  // The middle piece has no side in its name, so red gives btn_red_left_light, btn_red_light,
  // btn_red_right_light and the same three ending in dark.
  for (const std::string c : {"blue", "gray", "green", "red"})
    for (const std::string piece : {"_left_light", "_light", "_right_light", "_left_dark", "_dark", "_right_dark"})
      EXPECT_TRUE(names.count("btn_" + c + piece)) << "btn_" << c << piece;
  for (const std::string t : {"white", "black"})
    for (const std::string piece : {"tl", "t", "tr", "l", "r", "bl", "b", "br", "pxl", "hd_l", "hd_c", "hd_r"})
      EXPECT_TRUE(names.count("glass_" + t + "_" + piece)) << t << " " << piece;
}

// The program stores its skins under upper-case names.
std::string skin_file(const SkinImage& s, int scale) {
  std::string name = s.name;
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name + (scale == 2 ? "@2x.png" : ".png");
}

TEST(GeneratedSkins, EveryImageIsASoundPngAtOneAndTwoTimesItsSize) {
  const fs::path dir = generated_dir() / "skins";
  ASSERT_TRUE(fs::is_directory(dir)) << dir << " (the build draws it)";
  std::size_t files = 1;  // skins.qrc
  for (const auto& s : skin_images()) {
    for (int scale : {1, 2}) {
      const fs::path p = dir / skin_file(s, scale);
      SCOPED_TRACE(p.filename().string());
      // The assertion leaves the whole test at the first missing file, so the count at the end is
      // compared only when all expected files were found.
      ASSERT_TRUE(fs::is_regular_file(p));
      const Png png = inspect_png(p);
      ASSERT_EQ(png.error, "");
      EXPECT_EQ(png.width, static_cast<std::uint32_t>(s.width * scale));
      EXPECT_EQ(png.height, static_cast<std::uint32_t>(s.height * scale));
      ++files;
    }
  }
  // Nothing beyond the catalogue: a stale image would be embedded too.
  EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator())), files);
}

// The check above must not pass a damaged file: a flipped byte, a cut-off
// tail and a wrong signature are each refused.
TEST(GeneratedSkins, TheFileCheckRefusesDamagedPngs) {
  const std::string good = read_file(generated_dir() / "skins" / "GLASS_WHITE_TL.png");
  ASSERT_GT(good.size(), 64u);
  // The process id keeps test runs that go on at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("skins_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    const char* name;
    std::string bytes;
    bool sound;
  };
  std::string flipped = good;
  // One bit changes in the middle of the file. CRC-32 detects any single-bit change in a chunk's
  // type or data.
  flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 0x40);
  std::string bad_magic = good;
  bad_magic[1] = 'Q';
  const Case cases[] = {{"intact", good, true},
                        {"flipped", flipped, false},
                        {"cut", good.substr(0, good.size() - 20), false},
                        {"magic", bad_magic, false}};
  for (const auto& c : cases) {
    const fs::path p = dir / (std::string(c.name) + ".png");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before inspect_png opens it.
    std::ofstream(p, std::ios::binary).write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
    EXPECT_EQ(inspect_png(p).error.empty(), c.sound) << c.name << ": " << inspect_png(p).error;
  }
  fs::remove_all(dir);
}

TEST(GeneratedSkins, ResourceListNamesEveryImageOnce) {
  const std::string qrc = read_file(generated_dir() / "skins" / "skins.qrc");
  ASSERT_FALSE(qrc.empty());
  EXPECT_NE(qrc.find("prefix=\"/nelvo/skins\""), std::string::npos);
  // A multiset keeps repeats, so an image listed twice makes the comparison fail where a set would
  // hide it.
  std::multiset<std::string> listed;
  for (std::size_t at = qrc.find("<file>"); at != std::string::npos; at = qrc.find("<file>", at + 1)) {
    const std::size_t end = qrc.find("</file>", at);
    // The opening tag is 6 characters long. With the tag at 0 and a 5-character name, end is 11
    // and 11 - 0 - 6 = 5 characters are taken.
    listed.insert(qrc.substr(at + 6, end - at - 6));
  }
  std::multiset<std::string> expected;
  for (const auto& s : skin_images()) {
    expected.insert(skin_file(s, 1));
    expected.insert(skin_file(s, 2));
  }
  EXPECT_EQ(listed, expected);
}

TEST(GeneratedSprites, EveryFolderHoldsExactlyItsFramesAndThePackCanReachEach) {
  const fs::path dir = generated_dir() / "sprites";
  ASSERT_TRUE(fs::is_directory(dir));
  // Folder names and frame paths share this one set, so a folder's hash may not equal a frame's
  // either, in this folder or another.
  std::set<std::uint32_t> hashes;
  std::set<std::string> folders;
  for (const auto& f : sprite_folders()) {
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(folders.insert(f.name).second);
    ASSERT_GT(f.frames, 0);
    ASSERT_LE(f.frames, 65535);
    EXPECT_TRUE(hashes.insert(tutil::crc32_text(f.name)).second) << "folder hash collides";
    for (int i = 1; i <= f.frames; ++i) {
      // Frames are numbered from 1 without leading zeros. A missing one reads as an empty file and
      // fails the error check below.
      const std::string file = "sprite" + std::to_string(i) + ".png";
      // Every frame's chunks are checked; the first and last are inflated too.
      const Png png = inspect_png(dir / f.name / file, i == 1 || i == f.frames);
      ASSERT_EQ(png.error, "") << file;
      EXPECT_EQ(png.width, static_cast<std::uint32_t>(f.width));
      EXPECT_EQ(png.height, static_cast<std::uint32_t>(f.height));
      // The hashed key joins folder and file with a backslash, as in uid\sprite1.png, whatever
      // separator the disk path uses.
      EXPECT_TRUE(hashes.insert(tutil::crc32_text(f.name + "\\" + file)).second) << file << " hash collides";
    }
    // Frames 1 to f.frames were all opened above, so an equal count proves that nothing else lies
    // in the folder. A missing folder does not get this far: its first frame already failed an
    // assertion.
    EXPECT_EQ(static_cast<int>(std::distance(fs::directory_iterator(dir / f.name), fs::directory_iterator())), f.frames);
  }
  // Each entry must be a catalogued name and the totals must agree; together this makes the
  // folders on disk and in the catalogue the same set.
  std::size_t on_disk = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_TRUE(folders.count(e.path().filename().string())) << e.path();
    ++on_disk;
  }
  EXPECT_EQ(on_disk, folders.size());
  // The pack carries pictures only: no sounds.
  EXPECT_FALSE(fs::exists(dir / "audio"));
}

TEST(GeneratedSprites, FolderNamesTheKitComposesExist) {
  std::set<std::string> folders;
  for (const auto& f : sprite_folders()) folders.insert(f.name);
  // The names are written out rather than taken from the catalogue, so renaming or dropping a
  // folder there fails here.
  for (const std::string name : {"nelvo128", "nelvo256", "question128", "warning128", "error128", "error256", "install256",
                                 "update128_35", "update128_56", "update256_137", "update256_207", "uac256_37",
                                 "uac256_148", "skorra256", "plimet256", "sennio256", "update26", "skorra26", "plimet26",
                                 "sennio26", "nelvo26", "connecting36", "connecting128", "uid"})
    EXPECT_TRUE(folders.count(name)) << name;
  // Nine numbers with five endings make 45 folders, from notify_1_24_32 to notify_9_128_70.
  for (int n = 1; n <= 9; ++n) {
    const std::string b = "notify_" + std::to_string(n) + "_";
    for (const std::string tail : {"24_32", "24_70", "48_70", "64_70", "128_70"})
      EXPECT_TRUE(folders.count(b + tail)) << b << tail;
  }
}

}  // namespace
