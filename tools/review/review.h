// What every picture of the review tool shares: the plain backdrop behind
// the controls, the program's own resource pack for sprite icons, and the
// writing of a window at 1x and 2x.
#pragma once

#include <QDir>
#include <QString>

#include "core/resources.h"
#include "platform/gui/control.h"
#include "platform/gui/form.h"

namespace nelvo::review {

// A rectangle filling `form` behind everything: light for the white theme,
// dark for the black one.
void add_backdrop(platform::gui::Form& form, bool white);

// Writes `form` as <stem>.png and <stem>@2x.png into `out`; false (after a
// message) when a file cannot be written.
bool save_png(platform::gui::Form& form, const QDir& out, const QString& stem);

// The program's own pack as the kit's resource pack while the object lives
// (the sprite icons play from it); the previous pack comes back after.
class ReviewPack {
 public:
  ReviewPack();
  ~ReviewPack();
  ReviewPack(const ReviewPack&) = delete;
  ReviewPack& operator=(const ReviewPack&) = delete;
  // False (after a message) when the pack could not be opened.
  bool open() const { return m_open; }

 private:
  core::TResources m_pack;
  core::TResources* m_previous = nullptr;
  bool m_open = false;
};

}  // namespace nelvo::review
