#include "media/player.h"

#include <algorithm>
#include <mutex>

namespace nelvo::media {

namespace {

std::mutex g_lock;
std::vector<TMediaRecord> g_records;
bool g_loaded = false;

}  // namespace

TAVPlayer::TAVPlayer(void* /*owner*/) {}

TAVPlayer::~TAVPlayer() { CloseMovie(); }

void TAVPlayer::OpenMovie(const std::string& movie, bool paused, bool /*block*/) {
  CloseMovie();
  m_movie = movie;
  m_position = 0;
  m_playing = !paused;
}

void TAVPlayer::CloseMovie() {
  m_movie.clear();
  m_playing = false;
}

void TAVPlayer::SetPosition(double seconds) { m_position = seconds; }

void TAVPlayer::finish_playback() {
  if (!m_playing) return;
  m_playing = false;
  if (OnPlaybackFinished) OnPlaybackFinished(this);
}

void add_media_record(const TMediaRecord& record) {
  std::lock_guard lock(g_lock);
  auto it = std::find_if(g_records.begin(), g_records.end(),
                         [&](const TMediaRecord& r) { return r.name == record.name; });
  if (it != g_records.end()) *it = record;
  else g_records.push_back(record);
}

std::vector<TMediaRecord> media_records() {
  std::lock_guard lock(g_lock);
  return g_records;
}

void clear_media_records() {
  std::lock_guard lock(g_lock);
  g_records.clear();
}

void load_media_libraries() {
  std::lock_guard lock(g_lock);
  g_loaded = true;
}

bool media_libraries_loaded() {
  std::lock_guard lock(g_lock);
  return g_loaded;
}

void unload_media_libraries() {
  std::lock_guard lock(g_lock);
  g_loaded = false;
}

void avplayer_unit_finalize() { unload_media_libraries(); }
void avlib_unit_finalize() { unload_media_libraries(); }
void avconverter_unit_finalize() { unload_media_libraries(); }

}  // namespace nelvo::media
