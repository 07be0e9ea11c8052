// The catalogue of every skin image and sprite folder the program loads.
//
// One table, so nothing is drawn twice and the build check reads the same
// list the generator writes. Header-only and free of Qt: the skins test
// includes it to check the generated files.
//
// A skin image is a piece cut out of an "element": the element is drawn
// whole on a virtual canvas (vw x vh at 1x) and the piece is the rectangle
// (sx, sy, width, height) of it. A negative sx or sy counts from the right or
// bottom edge of the canvas. Nine-slice families therefore always fit
// together: their corners, edges and stretched one-pixel strips come from the
// same picture. An icon is an element whose canvas is the piece itself.
//
// At 2x every number doubles: "name@2x.png" is the same element drawn at
// twice the scale and cut at twice the coordinates.
//
// A sprite folder holds the frames "sprite1.png" .. "spriteN.png", all of
// one size, drawn by the element `key` at phase frame / frames. A number at
// the end of a folder's name ("update128_35", "notify_3_24_70") is its frame
// count; the other folders take a count that gives a smooth loop at the
// kit's 20 ms frame interval.
#pragma once

#include <string>
#include <vector>

namespace nelvo::skingen {

struct SkinImage {
  std::string name;
  int width = 0;
  int height = 0;
  std::string element;  // painter key, "family/arg/arg"
  int vw = 0;           // element canvas at 1x
  int vh = 0;
  int sx = 0;  // piece origin in the canvas; negative: from the far edge
  int sy = 0;

  int origin_x() const { return sx < 0 ? vw + sx : sx; }
  int origin_y() const { return sy < 0 ? vh + sy : sy; }
};

struct SpriteFolder {
  std::string name;
  int width = 0;
  int height = 0;
  int frames = 0;
  std::string element;
};

namespace detail {

inline void icon(std::vector<SkinImage>& out, std::string name, int w, int h, std::string element) {
  out.push_back({std::move(name), w, h, std::move(element), w, h, 0, 0});
}

// Pieces of one element: {name, w, h, sx, sy}.
struct Piece {
  std::string name;
  int w, h, sx, sy;
};

inline void sliced(std::vector<SkinImage>& out, const std::string& element, int vw, int vh,
                   const std::vector<Piece>& pieces) {
  for (const auto& p : pieces) out.push_back({p.name, p.w, p.h, element, vw, vh, p.sx, p.sy});
}

}  // namespace detail

inline const std::vector<std::string>& themes() {
  static const std::vector<std::string> t{"white", "black"};
  return t;
}

inline const std::vector<std::string>& button_colours() {
  static const std::vector<std::string> c{"blue", "gray", "green", "red"};
  return c;
}

inline const std::vector<int>& tile_sizes() {
  static const std::vector<int> s{24, 36, 48, 64, 128};
  return s;
}

inline std::vector<SkinImage> build_skin_images() {
  using detail::icon;
  using detail::sliced;
  std::vector<SkinImage> out;

  // Glass window frame: shadow and rim around the body, the body fill, the
  // header strip, the gloss, the navigation arrows and the title buttons.
  for (const auto& t : themes()) {
    const std::string g = "glass_" + t + "_";
    sliced(out, "glass/" + t, 400, 320,
           {{g + "tl", 79, 77, 0, 0},
            {g + "t", 1, 26, 200, 0},
            {g + "tr", 80, 77, -80, 0},
            {g + "l", 28, 1, 0, 160},
            {g + "r", 28, 1, -28, 160},
            {g + "bl", 79, 83, 0, -83},
            {g + "b", 1, 32, 200, -32},
            {g + "br", 80, 83, -80, -83}});
    icon(out, g + "pxl", 8, 256, "glassbody/" + t);
    sliced(out, "header/" + t, 200, 28,
           {{g + "hd_l", 8, 28, 0, 0}, {g + "hd_c", 1, 28, 100, 0}, {g + "hd_r", 8, 28, -8, 0}});
    for (const std::string dir : {"left", "right"}) {
      const std::string n = t + "_navigation_" + dir;
      icon(out, n, 20, 20, "navarrow/" + t + "/" + dir + "/normal");
      icon(out, n + "_over", 20, 20, "navarrow/" + t + "/" + dir + "/over");
      icon(out, n + "_base", 28, 47, "navbase/" + t + "/" + dir);
    }
  }
  icon(out, "glass_blick_big", 300, 300, "gloss/big");
  icon(out, "glass_blick_small", 178, 26, "gloss/small");
  for (const std::string b : {"blank", "red", "yellow"})
    icon(out, "app_hd_window_controls_" + b, 20, 20, "winctl/" + b);

  // Tool-tip.
  sliced(out, "hint", 100, 19,
         {{"app_hint_left", 12, 19, 0, 0}, {"app_hint_middle", 1, 19, 50, 0}, {"app_hint_right", 12, 19, -12, 0}});
  for (const std::string dir : {"left", "right", "up", "down"})
    icon(out, "app_hint_arrow_" + dir, 12, 12, "hintarrow/" + dir);

  // Message box frame and header (the box spells "botom" that way).
  sliced(out, "ib", 400, 300,
         {{"ib_top_left", 26, 61, 0, 0},
          {"ib_top_middle", 1, 61, 200, 0},
          {"ib_top_right", 26, 61, -26, 0},
          {"ib_botom_left", 26, 59, 0, -59},
          {"ib_botom_middle", 1, 59, 200, -59},
          {"ib_botom_right", 26, 59, -26, -59},
          {"ib_center_left", 26, 1, 0, 150},
          {"ib_center_right", 26, 1, -26, 150}});
  sliced(out, "ibheader", 600, 29,
         {{"ib_header_left", 268, 29, 0, 0}, {"ib_header_middle", 1, 29, 300, 0}, {"ib_header_right", 268, 29, -268, 0}});

  // Check boxes and radio buttons; the theme word names the control's look
  // ("white" marks for dark glass, "black" marks for light surfaces).
  for (const auto& t : themes()) {
    for (const std::string s : {"empty", "checked"}) {
      icon(out, "app_checkbox_" + s + "_" + t, 16, 16, "check/" + s + "/" + t);
      icon(out, "app_radiobutton_" + s + "_" + t, 16, 16, "radio/" + s + "/normal/" + t);
      icon(out, "app_radiobutton_" + s + "_hover_" + t, 16, 16, "radio/" + s + "/hover/" + t);
    }
  }

  // Push buttons: the shadow, then light and dark faces per colour word.
  sliced(out, "btnshadow", 60, 33,
         {{"btn_shadow_left", 9, 33, 0, 0}, {"btn_shadow", 1, 33, 30, 0}, {"btn_shadow_right", 9, 33, -9, 0}});
  for (const auto& c : button_colours()) {
    for (const std::string f : {"light", "dark"}) {
      const std::string b = "btn_" + c + "_";
      sliced(out, "btn/" + c + "/" + f, 60, 33,
             {{b + "left_" + f, 9, 33, 0, 0}, {b + f, 1, 33, 30, 0}, {b + "right_" + f, 9, 33, -9, 0}});
    }
  }

  // Bevel separator.
  sliced(out, "bevel", 200, 2,
         {{"app_bevel_left", 80, 2, 0, 0}, {"app_bevel_middle", 1, 2, 100, 0}, {"app_bevel_right", 80, 2, -80, 0}});

  // Progress slider and round indicator.
  for (const auto& t : themes()) {
    const std::string p = "app_progress_slider_";
    const std::string s = "_" + t;
    sliced(out, "track/" + t, 100, 9,
           {{p + "base_left" + s, 5, 9, 0, 0}, {p + "base_center" + s, 1, 9, 50, 0}, {p + "base_right" + s, 5, 9, -5, 0}});
    sliced(out, "fill/" + t, 100, 7,
           {{p + "left" + s, 6, 7, 0, 0}, {p + "center" + s, 1, 7, 50, 0}, {p + "right" + s, 6, 7, -6, 0}});
    sliced(out, "fillpin/" + t, 100, 7, {{p + "left_pin" + s, 6, 7, 0, 0}, {p + "right_pin" + s, 6, 7, -6, 0}});
  }
  icon(out, "round_progress_base", 128, 128, "roundbase");

  // Contact tiles.
  for (int size : tile_sizes()) {
    const std::string z = std::to_string(size);
    for (const std::string st : {"online", "busy", "away", "offline"}) {
      icon(out, "app_notification_" + st + "_" + z, size, size, "status/" + st);
      icon(out, "app_notification_" + st + "_avatar_" + z, size, size, "ring/" + st);
    }
    for (const std::string g : {"family", "business", "favorite"})
      icon(out, "app_notification_" + g + "_" + z, size, size, "group/" + g);
    icon(out, "app_notification_shadow_" + z, size, size, "innershadow");
    icon(out, "app_notification_dim_" + z, size, size, "dim");
    if (size != 24) {
      const int outer = size == 36 ? 44 : size == 48 ? 58 : size == 64 ? 74 : 140;
      icon(out, "app_notification_outer_shadow_" + z, outer, outer, "outershadow/" + z);
    }
  }

  // Transformer: field frame (always white), its rim per theme, the
  // collapsible panel per theme, the glow strip.
  sliced(out, "transframe", 100, 40,
         {{"trans_white_top_left", 8, 8, 0, 0},
          {"trans_white_top_right", 8, 8, -8, 0},
          {"trans_white_bottom_left", 8, 8, 0, -8},
          {"trans_white_bottom_right", 8, 8, -8, -8},
          {"trans_white_middle_top", 1, 8, 50, 0},
          {"trans_white_middle_bottom", 1, 8, 50, -8},
          {"trans_white_middle", 8, 8, 46, 16}});
  for (const auto& t : themes()) {
    sliced(out, "transrim/" + t, 100, 40,
           {{"top_" + t + "_shadow_left", 8, 8, 0, 0},
            {"top_" + t + "_shadow_right", 8, 8, -8, 0},
            {"top_" + t + "_shadow_left_part", 1, 8, 25, 0},
            {"top_" + t + "_shadow_right_part", 1, 8, 75, 0},
            {"top_" + t + "_shadow_middle", 1, 8, 50, 0},
            {"left_" + t + "_shadow", 8, 1, 0, 20},
            {"right_" + t + "_shadow", 8, 1, -8, 20},
            {"bottom_" + t + "_shadow_left", 8, 8, 0, -8},
            {"bottom_" + t + "_shadow_right", 8, 8, -8, -8},
            {"bottom_" + t + "_shadow_middle", 1, 8, 50, -8}});
    const std::string s = "slider_" + t + "_";
    sliced(out, "panel/" + t, 240, 120,
           {{s + "top_left", 85, 18, 0, 0},
            {s + "top_right", 85, 18, -85, 0},
            {s + "bottom_left", 85, 18, 0, -18},
            {s + "bottom_right", 85, 18, -85, -18},
            {s + "top", 1, 18, 120, 0},
            {s + "bottom", 1, 18, 120, -18},
            {s + "left", 18, 1, 0, 60},
            {s + "right", 18, 1, -18, 60},
            {s + "middle", 1, 1, 120, 60}});
  }
  sliced(out, "bleak", 400, 8,
         {{"left_bleak", 186, 8, 0, 0}, {"middle_bleak", 1, 8, 200, 0}, {"right_bleak", 186, 8, -186, 0}});

  // Small glyph buttons of fields, path bar and menus.
  icon(out, "uid_eye_off", 16, 10, "eye/off");
  icon(out, "uid_eye_on", 16, 10, "eye/on");
  icon(out, "edits_search_arrowdown_grey", 13, 14, "chevron/down/grey");
  icon(out, "edits_search_arrowdown_dark", 13, 14, "chevron/down/dark");
  icon(out, "edits_search_search_grey", 14, 14, "search/grey");
  icon(out, "edits_search_search_dark", 14, 14, "search/dark");
  icon(out, "app_box_arrow_down_gray", 11, 11, "chevron/down/grey");
  icon(out, "app_box_arrow_down_blue", 11, 11, "chevron/down/blue");
  icon(out, "addressbar_reload", 16, 16, "reload/grey");
  icon(out, "addressbar_reload_hover", 16, 16, "reload/blue");
  // The bar's "left" icon points forward (right), its "right" icon back.
  icon(out, "mm_hd_menu_bar_left_icon", 17, 17, "chevron/right/grey");
  icon(out, "mm_hd_menu_bar_left_icon_hover", 17, 17, "chevron/right/light");
  icon(out, "mm_hd_menu_bar_right_icon", 17, 17, "chevron/left/grey");
  icon(out, "mm_hd_menu_bar_right_icon_hover", 17, 17, "chevron/left/light");
  icon(out, "mm_menu_hover_pxl", 1, 22, "crumbhover");
  icon(out, "mm_menu_side_pxl", 1, 23, "crumbside");
  for (const std::string m : {"ddm", "sm"}) {
    const std::string p = "mm_" + m + "_";
    sliced(out, "menu/" + m, 200, 120,
           {{p + "l_up", 13, 17, 0, 0},
            {p + "r_up", 13, 17, -13, 0},
            {p + "center", 1, 17, 100, 0},
            {p + "l_center", 13, 36, 0, 40},
            {p + "r_center", 13, 36, -13, 40},
            {p + "l_dwn", 13, 36, 0, -36},
            {p + "r_dwn", 13, 36, -13, -36},
            {p + "center_dwn", 1, 36, 100, -36}});
    icon(out, p + "2pxl", 1, 2, "divider/" + m);
    sliced(out, "menuhover/" + m, 60, 28,
           {{p + "hover_l", 4, 28, 0, 0}, {p + "hover_r", 4, 28, -4, 0}, {p + "hover_center", 1, 28, 30, 0}});
  }

  // Transfer controls, the contact block switch and the storage-location
  // icons of the later windows.
  icon(out, "copy_control_pause_gray", 13, 13, "transfer/pause/grey");
  icon(out, "copy_control_pause_blue", 13, 13, "transfer/pause/blue");
  icon(out, "copy_control_cancel_gray", 13, 13, "transfer/cancel/grey");
  icon(out, "copy_control_cancel_blue", 13, 13, "transfer/cancel/blue");
  icon(out, "copy_control_play_blue", 13, 13, "transfer/play/blue");
  icon(out, "copy_control_play_black", 13, 13, "transfer/play/dark");
  for (const std::string c : {"red", "grey", "black", "blue"}) icon(out, "switch_block_" + c, 16, 16, "block/" + c);
  for (const std::string p : {"windows", "apple", "linux", "ios", "android", "ftps", "amazon", "azure", "box", "dav",
                              "dropbox", "edi", "google", "icloud", "sftp", "skydrive", "ssh", "yandex"}) {
    icon(out, "protocol_" + p + "_off", 22, 22, "protocol/" + p + "/off");
    icon(out, "protocol_" + p + "_on", 22, 22, "protocol/" + p + "/on");
  }
  return out;
}

inline std::vector<SpriteFolder> build_sprite_folders() {
  std::vector<SpriteFolder> out;
  auto add = [&](std::string name, int size, int frames, std::string element) {
    out.push_back({std::move(name), size, size, frames, std::move(element)});
  };
  // Product pictures: the suite's logo and the three applications with one.
  for (int s : {256, 128, 80, 26}) add("nelvo" + std::to_string(s), s, 48, "logo/nelvo");
  for (const std::string app : {"skorra", "plimet", "sennio"})
    for (int s : {256, 128, 26}) add(app + std::to_string(s), s, 48, "logo/" + app);

  // Wizard pictures: an opening folder played once, then a loop.
  add("update26", 26, 48, "update/loop");
  add("update128_35", 128, 35, "update/intro");
  add("update128_56", 128, 56, "update/loop");
  add("update256_137", 256, 137, "update/intro");
  add("update256_207", 256, 207, "update/loop");
  add("uac256_37", 256, 37, "uac/intro");
  add("uac256_148", 256, 148, "uac/loop");
  add("install256", 256, 60, "install");
  add("error256", 256, 48, "error");

  // Message-box pictures.
  add("error128", 128, 48, "error");
  add("question128", 128, 48, "question");
  add("warning128", 128, 48, "warning");

  // Contact tiles: the connecting overlay and the unread badges. The badge
  // folders are named after the tile size; their frames have the size the
  // tile gives its badge image.
  for (int s : {36, 48, 64, 128}) add("connecting" + std::to_string(s), s, 36, "connecting");
  for (int n = 1; n <= 9; ++n) {
    const std::string b = "notify_" + std::to_string(n) + "_";
    const std::string k = "badge/" + std::to_string(n);
    add(b + "24_32", 15, 32, k + "/intro");
    add(b + "24_70", 15, 70, k + "/loop");
    add(b + "48_70", 21, 70, k + "/loop");
    add(b + "64_70", 28, 70, k + "/loop");
    add(b + "128_70", 35, 70, k + "/loop");
  }

  // Login window and settings pages.
  for (const auto& c : button_colours()) add("loading_" + c, 32, 30, "loading/" + c);
  for (const auto& t : themes()) add("loading_" + t, 32, 30, "loading/" + t);
  add("uid", 128, 60, "uid");
  add("audio80", 80, 48, "settings/audio");
  add("display80", 80, 48, "settings/display");
  add("location80", 80, 48, "settings/location");
  // The settings window's welcome tiles.
  add("profile80", 80, 48, "uid");
  add("update80", 80, 48, "update/loop");
  add("sound_display80", 80, 48, "settings/display");
  out.push_back({"backgrounds512", 512, 288, 6, "backgrounds"});
  return out;
}

inline const std::vector<SkinImage>& skin_images() {
  static const std::vector<SkinImage> all = build_skin_images();
  return all;
}

inline const std::vector<SpriteFolder>& sprite_folders() {
  static const std::vector<SpriteFolder> all = build_sprite_folders();
  return all;
}

}  // namespace nelvo::skingen
