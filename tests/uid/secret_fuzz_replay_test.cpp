// Replays the corpus of the protected-form fuzz target, and a sealed value
// of the fuzz key so that the opening path runs too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#define NELVO_FUZZ_REPLAY
#include "fuzz/uid/secret_fuzz.cpp"
#include "support/source_paths.h"

TEST(UidSecretFuzz, CorpusReplays) {
  const std::filesystem::path dir = nelvo::testing::source_dir() / "tests/fuzz/uid/secret_corpus";
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    fuzz_secret(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++n;
  }
  EXPECT_GT(n, 0);
  using namespace nelvo::uid;
  const nelvo::ByteString sealed = secrets::protect(secrets::derive_key(u"fuzz passphrase"), "value");
  fuzz_secret(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size());
}
