// The torrents window: a ".torrent" file or a magnet link handed to the
// BitTorrent engine, and one status line a transfer. The lines come from
// the engine's status rows, copied when the engine publishes them (on the
// main thread, while the engine waits): the window never reads a row
// while the engine may write it.
#include <QFileDialog>
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <string>

#include "bt/engine.h"
#include "bt/transfer.h"
#include "core/dispatcher.h"
#include "settings/dialogs.h"
#include "settings/frames.h"
#include "suite.h"
#include "ui/transformer.h"

namespace nelvo::suite {

namespace {

constexpr int kTorrentsWidth = 460;
constexpr int kTorrentsHeight = 420;
constexpr float kColumn = 20;
// The lines the list shows; later transfers wait below them.
constexpr std::size_t kShownTorrents = 8;

// Takes the plain int that a TorrentRow keeps and casts it back to the engine's enum. The switch
// has no default, so a compiler can warn when a new state has no text; a value outside the enum
// falls through to "Unknown".
WideString StateText(int state) {
  switch (static_cast<bt::TransferState>(state)) {
    case bt::TransferState::fetching_metadata: return u"Fetching the torrent's details";
    case bt::TransferState::complete: return u"Complete";
    case bt::TransferState::preparing: return u"Preparing";
    case bt::TransferState::refreshing:
    case bt::TransferState::downloading: return u"Downloading";
    case bt::TransferState::receiving: return u"Receiving";
    case bt::TransferState::stopped: return u"Stopped";
    case bt::TransferState::removed: return u"Removed";
  }
  return u"Unknown";
}

WideString Number(std::int64_t n) { return utf8_to_wide(std::to_string(n)); }

}  // namespace

// Runs once, from the first OpenTorrents. The fields it sets stay null until then, so methods that
// can run earlier test them first.
void SuiteWindows::BuildTorrents() {
  auto* page = NewWindow(m_torrents, u"BitTorrent", kTorrentsWidth, kTorrentsHeight);
  const std::uint32_t ink = Ink();
  MagnetField = settings::MakeField(page, kColumn, 0, 260, u"magnet:?xt=urn:btih:...");
  MagnetButton = settings::MakeButton(page, kColumn + 270, 0, 100, u"Open link", u"blue");
  MagnetButton->on_click = [this](gui::Control&) { OpenMagnetLink(MagnetField->GetText()); };
  TorrentFileButton = settings::MakeButton(page, kColumn, 44, 240, u"Open a .torrent file", u"green");
  TorrentFileButton->on_click = [this](gui::Control&) { AskForTorrentFile(); };
  TorrentList = settings::MakeText(page, kColumn, 96, 370, 220, u"", ink);
  auto* glass = new ui::TYOXDialogStyler(m_torrents.get(), false);
  glass->SetCaption(u"<b>BitTorrent</b>");
  glass->SetTheme(m_theme);
  glass->HideLeftArrow();
  glass->HideRightArrow();
  settings::ApplyControlTheme(*page, m_theme);
}

// The refresh follows the build because rows may have been gathered before the list control
// existed.
void SuiteWindows::OpenTorrents() {
  if (!m_torrents) BuildTorrents();
  RefreshTorrents();
  // Only a hidden window is centred; one already on screen stays where the user put it.
  if (!m_torrents->visible()) ui::CentreOver(*m_torrents, m_main.get());
  m_torrents->ShowForm();
}

void SuiteWindows::AskForTorrentFile() {
  const std::vector<WideString> file = AskForPaths(u"Open a torrent", false, false, u"Torrents (*.torrent)");
  // No chosen path ends the request without a message.
  if (!file.empty()) OpenTorrentFile(file.front());
}

void SuiteWindows::OpenTorrentFile(const WideString& path) {
  std::error_code ec;
  // With the error_code overload, a path that can't be examined gives false and the message below,
  // not an exception.
  if (!std::filesystem::is_regular_file(std::filesystem::path(wide_to_utf8(path)), ec)) {
    settings::Dialogs().Error(m_torrents ? m_torrents.get() : m_main.get(), u"Choose a torrent file that exists.");
    return;
  }
  // The creator reads the file on its own thread; its refusal comes back
  // to this one, and only while these windows are still there.
  std::weak_ptr<int> alive = m_alive;
  bt::ttorrent::add_torrent_file(path, [this, alive](const WideString& reason) {
    // The reason is copied, since the reference may not outlive the callback. The alive test sits
    // inside the posted work because the windows can go while it waits in the queue; nothing may
    // touch "this" before it.
    core::dispatcher().post([this, alive, reason] {
      if (alive.expired()) return;
      settings::Dialogs().Error(m_torrents ? m_torrents.get() : m_main.get(), reason);
    });
  });
}

void SuiteWindows::OpenMagnetLink(const WideString& link) {
  const ByteString error = bt::ttorrent::add_magnet_link(wide_to_utf8(link));
  // An empty text means the link was accepted. After a refusal the field keeps the link, so it can
  // be corrected.
  if (!error.empty()) {
    settings::Dialogs().Error(m_torrents ? m_torrents.get() : m_main.get(), utf8_to_wide(error));
    return;
  }
  if (MagnetField != nullptr) settings::SetFieldText(MagnetField, u"");
}

void SuiteWindows::WatchTorrents() {
  bt::ttorrent* engine = bt::engine();
  // One hook is enough, so repeated calls change nothing. Without an engine nothing is attached,
  // and a later call has to do it.
  if (engine == nullptr || engine->on_row_changed) return;
  engine->on_row_changed = [this](bt::tBittorrentTransfer& t) {
    if (!t.status_row) return;
    const bt::TransferStatusRow& row = *t.status_row;
    auto it = std::find_if(m_torrent_rows.begin(), m_torrent_rows.end(),
                           [&](const TorrentRow& r) { return r.info_hash == t.info_hash; });
    // Rows are matched by info hash, so a transfer keeps its place in the list. The hook drops
    // none: a removed transfer stays, with its state as text.
    if (it == m_torrent_rows.end()) {
      TorrentRow fresh;
      fresh.info_hash = t.info_hash;
      it = m_torrent_rows.insert(m_torrent_rows.end(), std::move(fresh));
    }
    // Without a display name, the part after the last slash serves: "/tmp/a.iso" gives "a.iso".
    // With no slash, npos + 1 wraps to 0 and the whole location is used.
    it->name = utf8_to_wide(row.display_name.empty() ? t.location.substr(t.location.rfind('/') + 1) : row.display_name);
    it->location = t.location;
    it->state = static_cast<int>(row.state);
    // A zero total in the row falls back to the transfer's own.
    it->total = row.total_size != 0 ? row.total_size : t.total_size;
    it->downloaded = row.downloaded;
    RefreshTorrents();
  };
}

WideString SuiteWindows::TorrentsText() const {
  if (m_torrent_rows.empty()) return u"No torrents";
  WideString text;
  for (std::size_t n = 0; n < std::min(m_torrent_rows.size(), kShownTorrents); ++n) {
    const TorrentRow& r = m_torrent_rows[n];
    // The list text is markup, hence PlainText for the name. A row might read "<b>a.iso</b>:
    // Downloading, 512 of 2048 bytes".
    text += (n == 0 ? u"" : u"<br>") + (u"<b>" + PlainText(r.name) + u"</b>: ") + StateText(r.state) + u", " +
            Number(r.downloaded) + u" of " + Number(r.total) + u" bytes";
  }
  // Ten rows give eight lines and then the dots; exactly eight give no dots.
  if (m_torrent_rows.size() > kShownTorrents) text += u"<br>...";
  return text;
}

void SuiteWindows::RefreshTorrents() {
  // The engine's hook can arrive before the window is built; the rows are kept and shown later.
  if (TorrentList == nullptr) return;
  const WideString text = TorrentsText();
  // Runs at every row change, so the control is set only when the visible text differs.
  if (TorrentList->text() != text) TorrentList->set_text(text);
}

}  // namespace nelvo::suite
