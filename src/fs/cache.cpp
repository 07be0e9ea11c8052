#include "fs/cache.h"

#include "core/util.h"
#include "crypto/crypto.h"

namespace nelvo::fs {

tcache* g_cache = nullptr;

WideString tcache::avatar_file_name(const WideString& name) const {
  const WideString text = name + u"Avatar";
  // The hash rows are fixed at construction, so a private instance answers
  // the same as the global one: the name works outside start-up too.
  const WideString hash =
      crypto::g_crypto ? crypto::g_crypto->hash_text(text) : crypto::tcrypto().hash_text(text);
  return core::tutil::group_by_four(hash);
}

}  // namespace nelvo::fs
