// The download window: a file of a storage location of another computer
// or server (FTP, SFTP, WebDAV, a peer) fetched by the worker as a download
// operation. The worker looks the file up in the profile's registries: a
// stored file of this profile arrives deciphered, into the program's cache.
#include <optional>

#include "fs/fs.h"
#include "progress/shared_content.h"
#include "settings/dialogs.h"
#include "settings/frames.h"
#include "suite.h"
#include "ui/transformer.h"
#include "uid/uid.h"

namespace nelvo::suite {

namespace {

constexpr int kDownloadWidth = 420;
constexpr int kDownloadHeight = 300;
constexpr float kColumn = 20;

}  // namespace

void SuiteWindows::WireDownloads() {
  if (progress::g_shared_content != nullptr) WireLocationChoice();
  if (fs::g_fs == nullptr) return;
  fs::g_fs->on_download_ready = [this](const WideString& path) {
    m_last_download = path;
    if (DownloadResult != nullptr) DownloadResult->set_text(u"Downloaded to <b>" + PlainText(path) + u"</b>");
  };
}

void SuiteWindows::UnwireDownloads() {
  if (fs::g_fs != nullptr) fs::g_fs->on_download_ready = nullptr;
}

void SuiteWindows::BuildDownload() {
  auto* page = NewWindow(m_download, u"Download", kDownloadWidth, kDownloadHeight);
  const std::uint32_t ink = Ink();
  DownloadSource = settings::MakeText(page, kColumn, 0, 320, 20, u"", ink);
  DownloadPath = settings::MakeField(page, kColumn, 30, 320, u"The file's path on the location");
  DownloadButton = settings::MakeButton(page, kColumn, 74, 140, u"Download", u"green");
  DownloadButton->on_click = [this](gui::Control&) { DownloadFromLocation(m_download_adapter, DownloadPath->GetText()); };
  DownloadResult = settings::MakeText(page, kColumn, 120, 320, 60, u"", ink);
  auto* glass = new ui::TYOXDialogStyler(m_download.get(), false);
  glass->SetCaption(u"<b>Download</b> from a location");
  glass->SetTheme(m_theme);
  glass->HideLeftArrow();
  glass->HideRightArrow();
  settings::ApplyControlTheme(*page, m_theme);
}

void SuiteWindows::OpenDownload(fs::tfs_nelvo_adapter* adapter) {
  if (!m_download) BuildDownload();
  m_download_adapter = adapter;
  DownloadSource->set_text(adapter != nullptr ? u"From <b>" + PlainText(adapter->uri) + u"</b>" : WideString());
  DownloadResult->set_text(u"");
  if (!m_download->visible()) ui::CentreOver(*m_download, m_main.get());
  m_download->ShowForm();
}

void SuiteWindows::DownloadFromLocation(fs::tfs_nelvo_adapter* adapter, const WideString& path) {
  gui::Form* owner = m_download ? static_cast<gui::Form*>(m_download.get()) : m_main.get();
  if (!SignedIn()) {
    settings::Dialogs().Error(owner, u"Sign in to download: the profile keeps the locations.");
    return;
  }
  // The location must still be one of the profile's: the adapter list may
  // have been rebuilt since the window opened.
  bool known = false;
  if (adapter != nullptr && adapter != fs::g_fs && fs::g_fs != nullptr) {
    for (const auto& a : *fs::g_fs->registry().snapshot()) known = known || a.get() == adapter;
  }
  if (!known) {
    settings::Dialogs().Error(owner, u"Choose a storage location of another computer or server.");
    return;
  }
  if (path.empty()) {
    settings::Dialogs().Error(owner, u"Type the path of the file on the location.");
    return;
  }
  WideString full = path;
  if (full.compare(0, adapter->uri.size(), adapter->uri) != 0)
    full = adapter->uri + (path.front() == u'/' ? u"" : u"/") + path;
  // The file's size from its folder's listing, which also says it is there.
  const WideString folder = full.substr(0, full.rfind(u'/') + 1);
  const WideString name = full.substr(folder.size());
  adapter->search(folder);
  std::optional<std::int64_t> size;
  for (const auto& r : adapter->search_results) {
    if (r.is_folder || r.is_listed_folder) continue;
    if (r.path == name || r.path == full || (r.path.size() > name.size() && r.path.ends_with(u"/" + name)))
      size = r.size;
  }
  if (name.empty() || !size) {
    const WideString why = adapter->last_error_text();
    settings::Dialogs().Error(owner, u"The file is not on the location." + (why.empty() ? WideString() : u" " + why));
    return;
  }
  fs::TAdapterFileInfo item;
  item.path = full;
  item.folder = folder;
  item.size = *size;
  item.counted = true;
  item.adapter = adapter;
  if (DownloadResult != nullptr) DownloadResult->set_text(u"");
  progress::StartFileProcess(*m_transfers, fs::TYOXProcessType::ptDownload, {item}, item.size, u"", 0);
}

}  // namespace nelvo::suite
