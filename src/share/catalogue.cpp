/*
 * Turns one finished download into a shared-file record on a thread of its own. start keeps the
 * builder in g_running, and Execute runs catalog_file, which gathers the media values and the
 * hash, compares the hash and fills m_record. The record is then announced from the builder's
 * thread and passed to publish_record through Synchronize. A failed media reading costs only the
 * media values, while a failed hash ends the run with no record.
 */
#include "share/catalogue.h"
#include "share/seams.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/clock.h"
#include "core/failure.h"
#include "core/util.h"
#include "crypto/sha1.h"
#include "overlay/kzar.h"
#include "share/bt_services.h"
#include "share/media_file.h"

namespace nelvo::share {

using core::tutil;

namespace {

constexpr std::uint32_t kStartPause = 500;
constexpr std::uint64_t kIdleHashing = 100ull * 1024 * 1024;
// Large reads keep hashing near the disk's speed; the processor is yielded
// after each.
constexpr std::size_t kHashBuffer = 1024 * 1024;

std::mutex g_lock;
std::vector<std::unique_ptr<tcatalog>> g_running;
TorrentHandler g_torrent_handler;

// Only a dot after the last slash counts: "/a.b/file" gives an empty string, "/a/Song.MP3" gives
// ".mp3".
ByteString lower_extension(const ByteString& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == ByteString::npos || (slash != ByteString::npos && dot < slash)) return {};
  return media_text::lower(path.substr(dot));
}

// A refused torrent file is a finished download the catalogue could not
// take: its line names the file and the engine's reason. Runs on the
// creator's thread, after this builder may be gone, so it holds only copies.
void report_refused_torrent(const ByteString& path, const WideString& why) {
  static core::FailureSite site("share catalogue: torrent file refused");
  try {
    throw std::runtime_error(path + ": " + wide_to_utf8(why));
  } catch (...) {
    site.note();
  }
}

void set_idle(bool idle) {
  sched_param param{};
  (void)::pthread_setschedparam(::pthread_self(), idle ? SCHED_IDLE : SCHED_OTHER, &param);
}

}  // namespace

tcatalog::tcatalog(CatalogueJob job, CatalogueEnvironment env) : m_job(std::move(job)), m_env(std::move(env)) {}

tcatalog::~tcatalog() {
  Terminate();
  WaitFor();
}

void tcatalog::start(CatalogueJob job, CatalogueEnvironment env) {
  auto made = std::make_unique<tcatalog>(std::move(job), std::move(env));
  std::lock_guard lock(g_lock);
  // Destroying a builder waits for its thread, and a running one may need g_lock in
  // resolve_environment, so dropping anything but finished builders here could deadlock.
  std::erase_if(g_running, [](const auto& t) { return t->Finished(); });
  g_running.push_back(std::move(made));
  g_running.back()->Start();
}

void tcatalog::wait_all() {
  std::vector<std::unique_ptr<tcatalog>> all;
  {
    std::lock_guard lock(g_lock);
    // Taken out of the list so that the waiting runs without the lock; a builder started after the
    // swap is not waited for.
    all.swap(g_running);
  }
  for (auto& t : all) t->WaitFor();
}

void tcatalog::set_torrent_handler(TorrentHandler handler) {
  std::lock_guard lock(g_lock);
  g_torrent_handler = std::move(handler);
}

bool seams::torrent_handler_filled() {
  std::lock_guard lock(g_lock);
  return static_cast<bool>(g_torrent_handler);
}

void tcatalog::resolve_environment() {
  if (!m_env.sync) m_env.sync = g_sync;
  // The hub and its count are filled in together, so a caller's own hub is not paired here with
  // the program's counter.
  if (!m_env.hub && overlay::g_kzar) {
    m_env.hub = &overlay::g_kzar->shares;
    m_env.hub_count = &overlay::g_kzar->m_share_count;
  }
  if (!m_env.publish_file)
    m_env.publish_file = [](const overlay::record_shared_file& r) { tdht::publish_file(r, false); };
  if (!m_env.add_torrent_file) {
    std::lock_guard lock(g_lock);
    m_env.add_torrent_file = g_torrent_handler;
  }
}

void tcatalog::Execute() {
  core::sleep_ms(kStartPause);
  try {
    catalog_file();
  } catch (...) {
    // A finished download that cannot be catalogued is left to the next
    // indexing run.
    static core::FailureSite site("share catalogue: finished download");
    site.note();
  }
  clear_texts();
}

void tcatalog::read_metadata(const ByteString& extension) { read_catalogue_metadata(m_job.path, extension, m_media); }

ByteString tcatalog::hash_file(const std::string& path, std::uint64_t size) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) return {};
  const bool idle = size > kIdleHashing;
  if (idle) set_idle(true);
  // Restores normal scheduling on every way out, exceptions included; without it the rest of the
  // run would stay at idle priority.
  struct Back {
    bool idle;
    ~Back() {
      if (idle) set_idle(false);
    }
  } back{idle};
  crypto::TSha1 sha;
  ByteString buffer(kHashBuffer, '\0');
  std::uint64_t done = 0;
  for (;;) {
    ::sched_yield();
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    sha.Update(buffer.data(), static_cast<std::size_t>(got));
    done += static_cast<std::uint64_t>(got);
  }
  // A file that changed size while it was read has no hash of its own.
  if (done != size) return {};
  sha.Final();
  return sha.GetDigest();
}

void tcatalog::catalog_file() {
  resolve_environment();
  const ByteString extension = lower_extension(m_job.path);
  m_media = MediaMetadata();
  static core::FailureSite site("share catalogue: media details");
  try {
    site.pass();
    read_metadata(extension);
  } catch (...) {
    site.drop();
    m_media = MediaMetadata();
  }
  // One of the first two values above 4000 is enough to clear all three: 4096 and 2160 are stored
  // as zeros, 4000 and 4000 are kept.
  if (m_job.media_type == overlay::MediaType::video && (m_media.values[0] > 4000 || m_media.values[1] > 4000))
    m_media.values[0] = m_media.values[1] = m_media.values[2] = 0;
  const ByteString hash = hash_file(m_job.path, m_job.size);
  if (hash.size() != 20) return;

  auto r = std::make_unique<overlay::record_shared_file>();
  r->hash = hash;
  r->key = tutil::hash_sum16(hash);
  r->piece_table_hash = m_job.piece_table_hash;
  r->path = m_job.path;
  r->extension = extension;
  r->media_type = m_job.media_type;
  r->size = m_job.size;
  // The download's description within the share files' limits; the extra
  // text goes as it came.
  MediaMetadata texts;
  // Only the description part of the job is copied, and the cuts are made on that copy, so m_job
  // keeps its full texts.
  static_cast<MediaDescription&>(texts) = m_job;
  apply_text_limits(texts);
  texts.language = texts.language.substr(0, kMediaTextLimit);
  static_cast<MediaDescription&>(*r) = texts;
  for (int i = 0; i < 3; ++i) r->media_values[i] = m_media.values[i];
  // Days with a fraction, 25569 being the day of the Unix epoch: a clock at 43,200,000 ms gives
  // 25569.5.
  r->date_added = 25569.0 + static_cast<double>(core::clock().unix_ms()) / 86'400'000.0;
  r->format = m_media.format;
  r->media_label = tutil::media_type_name(overlay::media_byte(m_job.media_type));
  r->shared = 1;
  r->withheld = 0;
  r->catalogue = 1;
  r->piece_table_offset = m_job.piece_table_offset;

  // Without both a 20-byte expected hash and a nonzero key nothing is compared: the record stays
  // shared, and a torrent file is not handed over, since that happens only after a match.
  if (m_job.expected_hash.size() == 20 && m_job.expected_key != 0) {
    if (hash != m_job.expected_hash) {
      r->withheld = 1;
      r->shared = 0;
    } else if (extension == ".torrent" && m_env.add_torrent_file) {
      m_env.add_torrent_file(utf8_to_wide(m_job.path),
                             [path = m_job.path](const WideString& why) { report_refused_torrent(path, why); });
    }
  }
  // Stored before the synchronized call, because publish_record takes the record from m_record.
  m_record = std::move(r);
  // A file that is not offered is not announced either.
  if (!m_record->withheld && m_env.publish_file) m_env.publish_file(*m_record);
  core::Thread::Synchronize([this] { publish_record(); });
}

// Gives the original to the hub's list, and separate copies to m_record, which record() still
// reads afterwards, and to the pending list. As m_record is refilled, a second call would add the
// record again.
void tcatalog::publish_record() {
  if (!m_record) return;
  overlay::HubShares* hub = m_env.hub;
  std::unique_ptr<overlay::record_shared_file> record = std::move(m_record);
  m_record = std::make_unique<overlay::record_shared_file>(*record);
  if (!hub) return;
  const bool withheld = record->withheld != 0;
  if (!withheld) {
    if (m_env.hub_count) ++*m_env.hub_count;
    hub->pending.push_back(std::make_unique<overlay::record_shared_file>(*record));
  }
  hub->list.push_back(std::move(record));
  if (m_env.sync) m_env.sync->append_catalog_records(hub->list);
}

// Runs after a failed build too. The stored record has its own texts, but running catalog_file
// again afterwards would store empty ones.
void tcatalog::clear_texts() {
  m_job.title.clear();
  m_job.artist.clear();
  m_job.album.clear();
  m_job.category.clear();
  m_job.language.clear();
  m_job.comments.clear();
  m_job.year.clear();
  m_job.url.clear();
  m_job.extra_text.clear();
}

}  // namespace nelvo::share
