/*
 * Runs a scanner thread as a loop of short passes, one step of work each, until it is told to
 * stop. Every pass first takes a turn on the main thread; a scanner that is not at the head of the
 * queue sleeps and asks again. The head then handles one icon item or advances its adapter's
 * listing by one step. When the loop ends, the scanner takes itself out of the queue in a last
 * synchronized step, which lets the next one become head.
 */
#include "fs/scanner.h"

#include <algorithm>
#include <exception>

#include "core/clock.h"
#include "fs/fs.h"
#include "fs/local_io.h"

namespace nelvo::fs {

tfs_dir::tfs_dir(std::shared_ptr<ScannerQueue> queue, tfs* files, AdapterPtr adapter)
    : m_queue(std::move(queue)), m_files(files), m_adapter(std::move(adapter)) {
  m_queue->scanners.push_back(this);
}

tfs_dir::tfs_dir(std::shared_ptr<ScannerQueue> queue, tfs* files, const WideString& folder, std::uint16_t filter_flags)
    : m_queue(std::move(queue)), m_files(files), m_icon_mode(true), m_folder(folder),
      m_filter_flags(filter_flags) {
  m_queue->scanners.push_back(this);
}

tfs_dir::~tfs_dir() {
  // Execute uses this class's members, so the thread must be over before they are destroyed.
  Terminate();
  WaitFor();
  // A scanner that never ran still leaves its queue.
  std::erase(m_queue->scanners, this);
}

// Both branches return, so just the head is looked at. With A, B and C queued, B or C ends A; once
// A has left, C ends B, and C remains.
void tfs_dir::take_turn() {
  const bool was_active = active;
  active = false;
  for (tfs_dir* s : m_queue->scanners) {
    if (s == this) {
      active = true;
      if (!was_active && m_queue->on_started) m_queue->on_started(*this);
      return;
    }
    if (!s->Terminated()) {
      if (m_queue->on_started) m_queue->on_started(*this);
      s->Terminate();
    }
    return;
  }
}

void tfs_dir::leave_queue() {
  // Raised before the erase, so the handler still finds this scanner in the queue; on_finished
  // comes after it.
  if (m_queue->scanners.size() > 1 && m_queue->on_queue_changed) m_queue->on_queue_changed(*this);
  std::erase(m_queue->scanners, this);
  if (m_adapter) m_adapter->searching = false;
  if (m_queue->on_finished) m_queue->on_finished(*this);
}

void tfs_dir::list_pass() {
  bool connected = false, has_results = false, at_last = false, error_pending = false;
  Synchronize([&] {
    searching = m_adapter->searching;
    search_done = m_adapter->search_done;
    connected = m_adapter->connected;
    has_results = !m_adapter->search_results.empty();
    // An empty result list gives -1, which equals the reset cursor and counts as the end.
    const auto last = static_cast<std::int32_t>(m_adapter->search_results.size()) - 1;
    at_last = m_adapter->result_cursor >= last;
    error_pending = m_files != nullptr && m_files->error_pending();
  });
  if (!searching && !search_done && !error_pending) {
    m_adapter->search_results.clear();
    m_adapter->result_cursor = -1;
    if (connected) {
      EntryList scratch;
      m_adapter->list_entries(m_adapter->listing_folder, u"", scratch, false, {}, u"");
    } else {
      m_adapter->connect();
    }
  } else if (search_done) {
    m_image_stream.clear();
    // One result per pass: with three results the cursor goes from -1 to 0, 1 and 2, and the
    // fourth pass ends the scanner.
    if (!at_last) {
      ++m_adapter->result_cursor;
    } else if (connected) {
      Terminate();
    }
  } else if (!has_results) {
    Synchronize([&] { m_adapter->disconnect(); });
    Terminate();
  }
}

void tfs_dir::icon_pass() {
  m_image_stream.clear();
  if (!m_items_read) {
    // Set before the folder is read, so an exception while reading does not start the read again.
    m_items_read = true;
    DirHandle dir(wide_to_utf8(m_folder));
    while (const dirent* e = dir.next()) {
      if (is_dot_name(e->d_name)) continue;
      const WideString name = utf8_to_wide(e->d_name);
      if (m_files != nullptr && !shell_item_accepted(name, is_real_folder(dir.fd(), *e), m_filter_flags)) continue;
      WideString path = m_folder;
      if (!path.empty() && path.back() != u'/') path.push_back(u'/');
      m_items.push_back(path + name);
    }
    std::sort(m_items.begin(), m_items.end());
  }
  if (m_next_item >= m_items.size()) {
    Terminate();
    return;
  }
  const auto index = static_cast<std::int32_t>(m_next_item);
  // The position moves on before the icon is fetched: if that throws, Execute's next pass
  // continues with the following item.
  const WideString path = m_items[m_next_item++];
  m_image_stream = g_shell_images != nullptr ? g_shell_images->icon_stream(path) : ByteString();
  Synchronize([&] {
    if (m_queue->on_created) m_queue->on_created(path, m_image_stream, index);
  });
  m_image_stream.clear();
  if (g_shell_images != nullptr && !Terminated() && is_picture_name(path))
    g_shell_images->make_thumbnail(path, index, static_cast<std::intptr_t>(index));
}

void tfs_dir::Execute() {
  while (!Terminated()) {
    Synchronize([this] { take_turn(); });
    if (!active) {
      core::sleep_ms(1);  // the head of the queue is still working
      continue;
    }
    try {
      if (m_icon_mode) {
        icon_pass();
      } else if (m_adapter) {
        list_pass();
      } else {
        Terminate();
      }
    } catch (const std::exception&) {
      core::sleep_ms(1);
    }
  }
  m_image_stream.clear();
  Synchronize([this] { leave_queue(); });
}

}  // namespace nelvo::fs
