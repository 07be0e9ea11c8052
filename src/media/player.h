// TAVPlayer: the media player behind the UI sounds, and the process-wide
// records of the media library (input devices, the "stream" protocol) with
// its loader and unloader.
//
// Stand-in until the media tools land: nothing decodes. OpenMovie() accepts a
// movie and counts as playing until CloseMovie() (or until a test calls
// finish_playback(), which raises OnPlaybackFinished as a real end would).
// The records carry the names, flags and private-data sizes that the unit
// initialization fills; their callbacks come with the binding.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nelvo::media {

class TAVPlayer {
 public:
  explicit TAVPlayer(void* owner = nullptr);
  TAVPlayer(const TAVPlayer&) = delete;
  TAVPlayer& operator=(const TAVPlayer&) = delete;
  ~TAVPlayer();

  // Raised (sender) when a playback has played to its end.
  std::function<void(TAVPlayer*)> OnPlaybackFinished;

  // Closes what is open, then opens `movie` ("stream:<address><ext>" or a
  // path); playback starts unless `paused`.
  void OpenMovie(const std::string& movie, bool paused, bool block);
  void CloseMovie();
  bool GetPlaying() const { return m_playing; }
  void SetPosition(double seconds);

  const std::string& movie() const { return m_movie; }
  double position() const { return m_position; }
  // Ends the open playback as if it had played to its end (tests).
  void finish_playback();

 private:
  std::string m_movie;
  bool m_playing = false;
  double m_position = 0;
};

// A record the media library is given when it loads.
struct TMediaRecord {
  std::string name;
  int flags = 0;
  int priv_data_size = 0;
  bool is_protocol = false;
};

// Fills a record (the units' initializations); the loader registers them.
void add_media_record(const TMediaRecord& record);
std::vector<TMediaRecord> media_records();
void clear_media_records();

// The loader: registers the filled records with the media library.
void load_media_libraries();
bool media_libraries_loaded();
// The unloader: harmless when nothing is loaded.
void unload_media_libraries();

// Units avlib, AVPlayer and AVConverter: their finalizations unload the
// libraries (AVPlayer's would close the audio output first; the stand-in
// never opens one).
void avplayer_unit_finalize();
void avlib_unit_finalize();
void avconverter_unit_finalize();

}  // namespace nelvo::media
