// The media readers' fuzz bodies: each reads outside bytes as the file its
// reader expects (tags, audio streams, image and video headers, IPTC) and
// asks for every value the indexing and the catalogue builder use. The
// libFuzzer entry files (fuzz_media_*.cpp) call one each; the normal tests
// replay the seed corpora (corpus/media_<name>/) through the same bodies.
#pragma once

#include <string_view>

namespace nelvo::share::fuzz {

void media_id3v1(std::string_view data);
void media_id3v2(std::string_view data);
void media_ape(std::string_view data);
void media_flac(std::string_view data);
void media_mpeg(std::string_view data);
void media_aac(std::string_view data);
void media_monkey(std::string_view data);
void media_mpc(std::string_view data);
void media_twinvq(std::string_view data);
void media_ogg(std::string_view data);
void media_wma(std::string_view data);
void media_wav(std::string_view data);
void media_image(std::string_view data);
void media_avi(std::string_view data);
void media_flv(std::string_view data);
void media_quicktime(std::string_view data);
void media_mp4(std::string_view data);
void media_iptc(std::string_view data);

// Every target by name (the replay and the corpus seeds).
struct MediaTarget {
  const char* name;
  void (*body)(std::string_view);
};
inline constexpr MediaTarget kMediaTargets[] = {
    {"media_id3v1", media_id3v1}, {"media_id3v2", media_id3v2}, {"media_ape", media_ape},
    {"media_flac", media_flac},   {"media_mpeg", media_mpeg},   {"media_aac", media_aac},
    {"media_monkey", media_monkey}, {"media_mpc", media_mpc},   {"media_twinvq", media_twinvq},
    {"media_ogg", media_ogg},     {"media_wma", media_wma},     {"media_wav", media_wav},
    {"media_image", media_image}, {"media_avi", media_avi},     {"media_flv", media_flv},
    {"media_quicktime", media_quicktime}, {"media_mp4", media_mp4}, {"media_iptc", media_iptc}};

}  // namespace nelvo::share::fuzz
