/*
 * Binds the process to FFmpeg and routes its log lines by calling thread. LoadAVLib installs
 * AVLogCallback; a ScopedAVLogger enters its receiver in a map under the current thread's id, and
 * the callback looks that id up to find who gets the line. The map is shared between threads and
 * guarded by one lock, while g_registered has none. The option helpers reduce a dictionary to what
 * one codec accepts, and StreamInfoOptions applies FilterCodecOptions to each stream of an input.
 */
#include "media/avlib.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/log.h>
}

namespace nelvo::media {

namespace {

bool g_registered = false;

// Guards AVLoggers; recursive so that a receiver's Log may log again.
std::recursive_mutex& loggers_lock() {
  // A function-local static is built on first use, so the lock and the map below also exist for a
  // caller that runs during static initialisation.
  static std::recursive_mutex m;
  return m;
}
std::map<std::uint32_t, IAVLogger*>& loggers() {
  static std::map<std::uint32_t, IAVLogger*> m;
  return m;
}

}  // namespace

std::int32_t LogLevelToAV(TAVLogLevel level) {
  switch (level) {
    case TAVLogLevel::llPanic: return AV_LOG_PANIC;
    case TAVLogLevel::llFatal: return AV_LOG_FATAL;
    case TAVLogLevel::llError: return AV_LOG_ERROR;
    case TAVLogLevel::llWarning: return AV_LOG_WARNING;
    case TAVLogLevel::llInfo: return AV_LOG_INFO;
    case TAVLogLevel::llVerbose: return AV_LOG_VERBOSE;
    case TAVLogLevel::llDebug: return AV_LOG_DEBUG;
  }
  // Reached with a value outside the enumeration, for instance one cast from an integer.
  return AV_LOG_DEBUG;
}

void LoadAVLib() {
  if (g_registered) return;
  av_log_set_flags(AV_LOG_SKIP_REPEATED);
  avformat_network_init();
  avdevice_register_all();  // x11grab for the screen capture
  av_log_set_callback(AVLogCallback);
  g_registered = true;
}

void UnloadAVLib() {
  if (!g_registered) return;
  // FFmpeg's own handler goes back in before the flag clears, so lines logged after this no longer
  // look for a receiver.
  av_log_set_callback(av_log_default_callback);
  av_log_set_flags(0);
  avformat_network_deinit();
  g_registered = false;
}

bool AVLibLoaded() { return g_registered; }

std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

void AVLoggersAdd(std::uint32_t thread_id, IAVLogger* logger) {
  std::lock_guard lock(loggers_lock());
  // emplace leaves an existing entry alone and reports false, so the first receiver stays
  // registered when this throws.
  if (!loggers().emplace(thread_id, logger).second) throw std::logic_error("Duplicates not allowed");
}

void AVLoggersRemove(std::uint32_t thread_id) {
  std::lock_guard lock(loggers_lock());
  loggers().erase(thread_id);
}

ScopedAVLogger::ScopedAVLogger(IAVLogger* logger) : m_id(CurrentThreadId()) { AVLoggersAdd(m_id, logger); }
ScopedAVLogger::~ScopedAVLogger() { AVLoggersRemove(m_id); }

void AVLogCallback(void* /*context*/, int level, const char* format, va_list args) {
  // FFmpeg's own worker threads are never registered: their lines drop here.
  try {
    char line[kAVLogLineBytes + 1] = {};
    std::lock_guard lock(loggers_lock());
    auto it = loggers().find(CurrentThreadId());
    if (it == loggers().end() || it->second == nullptr) return;
    IAVLogger* receiver = it->second;
    // Smaller numbers are more serious: a receiver at 24 gets levels 16 and 24 but not 32.
    if (receiver->GetLogLevel() < level) return;
    va_list copy;
    // vsnprintf uses up the list it is given, so it works on a copy and the caller's args stay
    // usable.
    va_copy(copy, args);
    std::vsnprintf(line, kAVLogLineBytes + 1, format, copy);
    va_end(copy);
    line[kAVLogLineBytes] = '\0';
    receiver->Log(level, std::string(line));
  } catch (...) {
    // Nothing may unwind into FFmpeg.
  }
}

const AVOption* FindCodecOption(void* object, const char* name, const char* unit, int opt_flags,
                                int search_flags) {
  if (object == nullptr) return nullptr;
  const AVOption* o = av_opt_find(object, name, unit, opt_flags, search_flags);
  if (o != nullptr && o->flags == 0) return nullptr;
  return o;
}

int CodecOptionFlags(const AVCodec* codec, bool encoder, char& prefix) {
  int flags = encoder ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
  prefix = 0;
  switch (codec->type) {
    case AVMEDIA_TYPE_VIDEO: flags |= AV_OPT_FLAG_VIDEO_PARAM; prefix = 'v'; break;
    case AVMEDIA_TYPE_AUDIO: flags |= AV_OPT_FLAG_AUDIO_PARAM; prefix = 'a'; break;
    case AVMEDIA_TYPE_SUBTITLE: flags |= AV_OPT_FLAG_SUBTITLE_PARAM; prefix = 's'; break;
    default: break;
  }
  return flags;
}

AVDictionary* FilterCodecOptions(AVDictionary* options, AVCodecID codec_id, bool encoder, void** objects) {
  const AVCodec* codec = encoder ? avcodec_find_encoder(codec_id) : avcodec_find_decoder(codec_id);
  if (codec == nullptr) return nullptr;
  char prefix = 0;
  const int flags = CodecOptionFlags(codec, encoder, prefix);
  void* first = objects != nullptr ? objects[0] : nullptr;
  const AVClass* priv = codec->priv_class;
  AVDictionary* result = nullptr;
  const AVDictionaryEntry* e = nullptr;
  // An empty key with AV_DICT_IGNORE_SUFFIX matches each entry, and passing the last one back
  // moves on to the next.
  while ((e = av_dict_get(options, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    bool known = (first != nullptr && av_opt_find(first, e->key, nullptr, flags, 0) != nullptr) ||
                 (priv != nullptr && av_opt_find(&priv, e->key, nullptr, flags, 0) != nullptr);
    if (known) {
      av_dict_set(&result, e->key, e->value, 0);
    } else if (prefix != 0 && e->key[0] == prefix && first != nullptr &&
               av_opt_find(first, e->key + 1, nullptr, flags, 0) != nullptr) {
      // For a video codec, "vb" is stored as "b" when "vb" itself is unknown and "b" is known.
      av_dict_set(&result, e->key + 1, e->value, 0);
    }
  }
  return result;
}

AVDictionary** StreamInfoOptions(AVFormatContext* context, AVDictionary* codec_options, void** objects) {
  if (context->nb_streams == 0) return nullptr;
  // The array starts zeroed; an entry is null where the stream's codec has no decoder or takes
  // none of the options.
  auto** opts = static_cast<AVDictionary**>(av_calloc(context->nb_streams, sizeof(AVDictionary*)));
  if (opts == nullptr) throw std::runtime_error("Could not alloc memory for stream options.");
  for (unsigned i = 0; i < context->nb_streams; ++i)
    opts[i] = FilterCodecOptions(codec_options, context->streams[i]->codecpar->codec_id, false, objects);
  return opts;
}

std::string AVErrorText(int error) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, buf, sizeof buf);
  return buf;
}

}  // namespace nelvo::media
