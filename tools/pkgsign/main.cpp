// pkgsign: makes the key pair that packages are signed with, and signs them.
//
//   pkgsign keygen <stem>          writes <stem>.key (private, mode 0600) and
//                                  <stem>.pub (public, PEM); never overwrites
//   pkgsign sign <key> <file>...   writes <file>.sig for each file
//
// The public key goes into the system store's package-key setting; the
// private key stays with whoever publishes packages and is never committed.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/signature.h"

namespace {

using nelvo::platform::Ed25519PrivateKey;

int usage() {
  fmt::print(stderr,
             "usage: pkgsign keygen <stem>\n"
             "       pkgsign sign <private key file> <file>...\n");
  return 2;
}

// Creates `path` with `mode`, refusing to replace anything already there.
bool write_new_file(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    fmt::print(stderr, "pkgsign: cannot create {}: {}\n", path, strerror(errno));
    return false;
  }
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) fmt::print(stderr, "pkgsign: cannot write {}\n", path);
  return ok;
}

int keygen(const std::string& stem) {
  auto key = Ed25519PrivateKey::generate();
  if (!key) {
    fmt::print(stderr, "pkgsign: {}\n", key.error().message);
    return 1;
  }
  if (!write_new_file(stem + ".key", key->to_pem(), 0600)) return 1;
  if (!write_new_file(stem + ".pub", key->public_key().to_pem(), 0644)) return 1;
  fmt::print("{}.key (private, keep it secret) and {}.pub written\n", stem, stem);
  return 0;
}

int sign(const std::string& key_file, char** files, int count) {
  std::ifstream in(key_file, std::ios::binary);
  if (!in) {
    fmt::print(stderr, "pkgsign: cannot read {}\n", key_file);
    return 1;
  }
  std::stringstream pem;
  pem << in.rdbuf();
  auto key = Ed25519PrivateKey::from_pem(pem.str());
  if (!key) {
    fmt::print(stderr, "pkgsign: {}: {}\n", key_file, key.error().message);
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    auto done = nelvo::platform::sign_detached(files[i], *key);
    if (!done) {
      fmt::print(stderr, "pkgsign: {}\n", done.error().message);
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "keygen") return keygen(argv[2]);
  if (argc >= 4 && std::string(argv[1]) == "sign") return sign(argv[2], argv + 3, argc - 3);
  return usage();
}
