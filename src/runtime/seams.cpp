/*
 * Gathers the seam tables of the libraries into one list and picks out the entries that are still
 * empty. all_seams() builds the list afresh on each call, with the progress table above as its
 * last rows. empty_seams() walks it and asks a seam whether it is filled only at that moment, so
 * the answer depends on when it is called.
 */
#include "runtime/seams.h"

#include <cstdio>
#include <span>

#include "bt/seams.h"
#include "fs/seams.h"
#include "media/seams.h"
#include "overlay/seams.h"
#include "progress/shared_content.h"
#include "share/seams.h"
#include "ui/seams.h"
#include "uid/seams.h"

namespace nelvo::runtime {

namespace {

// The shared-content window's call switches: filled only when that window
// exists at start-up (the application makes it before the process starts).
constexpr core::Seam kProgressSeams[] = {
    {"TYOXSharedContent::Media", "runtime start-up: the media engine's devices",
     "the shared-content window's call switches",
     [] { return nelvo::progress::g_shared_content != nullptr && nelvo::progress::g_shared_content->Media != nullptr; },
     "no shared-content window exists when the process starts without one"},
};

void add_rows(std::vector<SeamRow>& rows, std::string_view library, std::span<const core::Seam> seams) {
  // The row keeps the address of the table's entry, not a copy, so the table must outlive the
  // list.
  for (const core::Seam& s : seams) rows.push_back({library, &s});
}

}  // namespace

std::vector<SeamRow> all_seams() {
  std::vector<SeamRow> rows;
  add_rows(rows, "core", nelvo::core::seams::kCore);
  add_rows(rows, "ui", nelvo::ui::seams::kUi);
  add_rows(rows, "media", nelvo::media::seams::kMedia);
  add_rows(rows, "uid", nelvo::uid::seams::kUid);
  add_rows(rows, "overlay", nelvo::overlay::seams::kOverlay);
  add_rows(rows, "share", nelvo::share::seams::kShare);
  add_rows(rows, "bt", nelvo::bt::seams::kBt);
  add_rows(rows, "fs", nelvo::fs::seams::kFs);
  add_rows(rows, "progress", kProgressSeams);
  return rows;
}

std::vector<std::string> empty_seams(core::SeamFill fill) {
  std::vector<std::string> empty;
  for (const SeamRow& row : all_seams()) {
    // A seam with a left_empty text is skipped even when empty; filled() runs last, only for seams
    // that remain.
    if (row.seam->fill != fill || !row.seam->left_empty.empty() || row.seam->filled()) continue;
    empty.push_back(std::string(row.library) + ": " + std::string(row.seam->name));
  }
  return empty;
}

}  // namespace nelvo::runtime
