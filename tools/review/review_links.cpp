// Navigation links (one highlighted, one hovered), contact links with and
// without their selection box, and contact tiles of every size and look:
// status pictures, a group, avatars in their rings with unread badges and the
// connecting overlay; on light and dark glass, at 1x and 2x.
#include <QDir>
#include <QPainter>
#include <QString>
#include <cstdio>
#include <exception>
#include <memory>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/resources.h"
#include "overlay/kzar.h"
#include "core/suite.h"
#include "panels/contact_tile.h"
#include "ui/kit.h"
#include "ui/label.h"
#include "panels/links.h"
#include "ui/window.h"
#include "uid/uid.h"

#include "review.h"

namespace {

using namespace nelvo;
namespace gui = platform::gui;

QImage portrait(QColor back, QColor face) {
  QImage img(120, 90, QImage::Format_ARGB32_Premultiplied);
  img.fill(back);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(face);
  p.setPen(Qt::NoPen);
  p.drawEllipse(QPointF(60, 38), 20, 22);
  p.drawEllipse(QPointF(60, 100), 36, 30);
  return img;
}

ui::T2DNotification* tile(ui::TNelvo2DForm& form, const WideString& uid, ui::TNotificationSize kind, float x,
                          float y) {
  auto* t = new ui::T2DNotification(&form, uid);
  ui::SetControlParent(t, &form);
  t->set_position(x, y);
  t->SetSize(kind);
  return t;
}

}  // namespace

bool render_links(const QDir& out, ui::TNelvo2DTheme theme) {
  core::ManualClock clock;
  core::set_clock(&clock);
  clock.advance(10000);
  bool ok = true;
  review::ReviewPack pack;
  if (!pack.open()) {
    core::set_clock(nullptr);
    return false;
  }
  const bool white = theme == ui::TNelvo2DTheme::White;
  const std::uint8_t previous_target = core::TargetAppId;
  core::TargetAppId = white ? 2 : 5;
  auto store = std::make_unique<uid::tuid>();
  store->Start();
  uid::g_uid = store.get();
  store->alias = u"me";
  store->presence = 1;
  store->state = uid::TUIDState::connecting;
  store->open_profile();
  store->set_contact_value(u"ann", "status", std::int64_t{1});
  store->set_contact_value(u"bob", "status", std::int64_t{3});
  store->set_contact_value(u"cy", "status", std::int64_t{2});
  store->set_contact_value(u"dee", "status", std::int64_t{0});
  {
    auto lock = store->lock();
    store->table_at(store->table_index("group"))
        ->append({{"group_id", WideString(u"@fam")}, {"name", WideString(u"Family")}});
  }
  {
    ui::TNelvo2DForm form;
    form.set_bounds(0, 0, 660, 330);
    review::add_backdrop(form, white);

    // Navigation links: the first highlighted (as after a click), the
    // second hovered half-way through its fade.
    const char16_t* protocols[] = {u"linux", u"sftp", u"dropbox", u"google"};
    const char16_t* captions[] = {u"This computer", u"Office server", u"Dropbox", u"Google Drive"};
    std::vector<ui::T2DLink*> links;
    for (int i = 0; i < 4; ++i) {
      auto* link = new ui::T2DLink(&form, &form);
      ui::SetControlParent(link, &form);
      link->KeyText = WideString(u"loc") + char16_t(u'0' + i) + u":";
      link->SetImage(WideString(u"protocol_") + protocols[i] + u"_off");
      link->SetHoverImage(WideString(u"protocol_") + protocols[i] + u"_on");
      link->SetText(captions[i]);
      link->set_position(28, 24 + i * 30);
      links.push_back(link);
    }
    ui::LinkClickTick = 0;
    form.ResetLink(u"loc0:/home");
    links[1]->HandleMouseEnter(links[1]);
    clock.advance(100);

    // Contact links, the second with its selection box (checked).
    const char16_t* pins[] = {u"ann", u"bob", u"cy"};
    const char16_t* names[] = {u"Ann Example", u"Bob Example", u"Cy Example"};
    for (int i = 0; i < 3; ++i) {
      auto* contact = new ui::T2DContactLink(&form, pins[i]);
      ui::SetControlParent(contact, &form);
      contact->KeyText = pins[i];
      contact->SetText(names[i]);
      if (i == 1) {
        contact->SetCheckable(true);
        contact->SelectBox->SetChecked(true);
      }
      contact->set_position(28, 168 + i * 26);
    }

    // Tiles: status pictures and a group at 36; avatars with rings, badges
    // and the connecting overlay at every size.
    tile(form, u"ann", 1, 220, 20);
    tile(form, u"bob", 1, 270, 20);
    tile(form, u"cy", 1, 320, 20);
    tile(form, u"dee", 1, 370, 20);
    tile(form, u"@fam", 1, 420, 20);
    overlay::tkzar hub;
    hub.connected = true;
    overlay::g_kzar = &hub;
    const QColor backs[] = {QColor(70, 130, 200), QColor(200, 120, 60), QColor(90, 160, 90), QColor(150, 90, 170),
                            QColor(60, 150, 160)};
    const std::uint8_t unread[] = {2, 5, 0, 12, 1};
    float x = 220;
    for (ui::TNotificationSize kind = 0; kind < 5; ++kind) {
      auto* t = new ui::T2DNotification(&form, u"");
      ui::SetControlParent(t, &form);
      t->KeyText = u"me";
      const float side = kind == 0 ? 24 : kind == 1 ? 36 : kind == 2 ? 48 : kind == 3 ? 64 : 128;
      t->set_position(x, 300 - side - 10);
      x += side + 24;
      t->SetSize(kind);
      t->SetAvatarPicture(portrait(backs[kind], QColor(250, 236, 210)));
      t->UnreadCount = unread[kind];
      t->Refresh();
    }
    // One tile while the node is not connected: its connecting overlay.
    overlay::g_kzar = nullptr;
    auto* connecting = new ui::T2DNotification(&form, u"");
    ui::SetControlParent(connecting, &form);
    connecting->KeyText = u"me";
    connecting->set_position(500, 14);
    connecting->SetSize(3);
    // Drawing the avatar shows the overlay; a further refresh would hide it
    // again (it alternates while the node stays disconnected).
    connecting->SetAvatarPicture(portrait(QColor(120, 120, 140), QColor(240, 230, 220)));
    clock.advance(260);
    core::dispatcher().run_pending();

    form.show();
    ok = review::save_png(form, out, QStringLiteral("links_") + QString::fromStdU16String(ui::ThemeWord(theme))) && ok;
  }
  uid::g_uid = nullptr;
  store.reset();
  overlay::tpeer::clear_queued_messages();
  ui::RequestedAvatars.clear();
  core::TargetAppId = previous_target;
  core::dispatcher().reset();
  core::set_clock(nullptr);
  return ok;
}
