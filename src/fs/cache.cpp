/*
 * Turns a name with a fixed suffix, or with this machine's identifier, into a grouped hash that
 * serves as a file name, and can join such a key to the cache folder.
 */
#include "fs/cache.h"

#include "core/os.h"
#include "core/util.h"
#include "crypto/crypto.h"
#include "fs/fs.h"

namespace nelvo::fs {

tcache* g_cache = nullptr;

namespace {

WideString hashed(const WideString& text, std::size_t limit = WideString::npos) {
  // The hash rows are fixed at construction, so a private instance answers
  // the same as the global one: the names work outside start-up too.
  WideString hash = crypto::g_crypto ? crypto::g_crypto->hash_text(text) : crypto::tcrypto().hash_text(text);
  // The cut comes before the grouping, so the limit counts hash digits and not separators: 20
  // digits print as five groups of four.
  if (hash.size() > limit) hash.resize(limit);
  return core::tutil::group_by_four(hash);
}

}  // namespace

WideString tcache::machine_file_name(const WideString& name) const {
  core::tos* os = m_os != nullptr ? m_os : core::g_os;
  if (os != nullptr) return hashed(name + os->machine_id(0));
  core::tos own;
  return hashed(name + own.machine_id(0));
}

WideString tcache::avatar_file_name(const WideString& name) const { return hashed(name + u"Avatar"); }
WideString tcache::reference_file_name(const WideString& name) const { return hashed(name + u"Reference"); }
WideString tcache::profile_file_name(const WideString& name) const { return hashed(name + u"Profile"); }
WideString tcache::cache_key(const WideString& name) const { return hashed(name + u"Cache", 20); }

WideString tcache::cache_file_path(const WideString& name, const WideString& extension) const {
  if (g_fs == nullptr) return {};
  const WideString folder = g_fs->cache_folder();
  // An empty folder would leave a bare key, which names a file relative to the current directory,
  // so the answer is empty instead.
  if (folder.empty()) return {};
  return folder + cache_key(name) + extension;
}

}  // namespace nelvo::fs
