// The extra CA file that FTPS and WebDAV connections trust beside the
// system's roots, with roots made by the openssl tool: what a trust store
// gets is the file as it stands now (read once, read again once replaced),
// and a file that holds no certificate fails the connection.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "platform/remote_tls.h"
#include "support/certs.h"
#include "support/sandbox.h"

namespace nelvo::platform {
namespace {

namespace stdfs = std::filesystem;

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;

Ctx fresh_context() { return Ctx(SSL_CTX_new(TLS_client_method())); }

// The subjects of the certificates a context trusts.
std::set<std::string> trusted(SSL_CTX* ctx) {
  std::set<std::string> names;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert == nullptr) continue;
    char line[256] = {};
    X509_NAME_oneline(X509_get_subject_name(cert), line, sizeof line);
    names.insert(line);
  }
  return names;
}

// Replaced as an editor or a package would: a new file under the old name.
void replace(const stdfs::path& file, const stdfs::path& from) {
  const stdfs::path next = file.string() + ".new";
  stdfs::copy_file(from, next, stdfs::copy_options::overwrite_existing);
  stdfs::rename(next, file);
}

TEST(RemoteTlsOpenssl, EachStoreGetsTheExtraFileAsItStandsNow) {
  testing::TempDir dir;
  stdfs::create_directories(dir.path() / "a");
  stdfs::create_directories(dir.path() / "b");
  const testing::TestCa first(dir.path() / "a", "First Extra CA");
  const testing::TestCa second(dir.path() / "b", "Second Extra CA");
  const stdfs::path extra = dir.path() / "extra.pem";
  replace(extra, first.root_cert());

  // Many connections, one file: every store trusts it, however often asked.
  for (int i = 0; i < 3; ++i) {
    Ctx ctx = fresh_context();
    ASSERT_TRUE(add_extra_roots(ctx.get(), extra.string()));
    ASSERT_TRUE(add_extra_roots(ctx.get(), extra.string())) << "a second add of the same roots";
    EXPECT_EQ(trusted(ctx.get()), std::set<std::string>{"/CN=First Extra CA"});
  }

  // The file replaced: the next store trusts the new root, not the old one.
  replace(extra, second.root_cert());
  {
    Ctx ctx = fresh_context();
    ASSERT_TRUE(add_extra_roots(ctx.get(), extra.string()));
    EXPECT_EQ(trusted(ctx.get()), std::set<std::string>{"/CN=Second Extra CA"});
  }

  // Both roots in one file: both are trusted.
  {
    std::ofstream both(dir.path() / "both.pem", std::ios::binary);
    both << std::ifstream(first.root_cert(), std::ios::binary).rdbuf();
    both << std::ifstream(second.root_cert(), std::ios::binary).rdbuf();
  }
  replace(extra, dir.path() / "both.pem");
  {
    Ctx ctx = fresh_context();
    ASSERT_TRUE(add_extra_roots(ctx.get(), extra.string()));
    EXPECT_EQ(trusted(ctx.get()), (std::set<std::string>{"/CN=First Extra CA", "/CN=Second Extra CA"}));
  }

  // A file that holds no certificate, or none at all: nothing is trusted
  // in its place and the connection fails; an empty name adds nothing.
  std::ofstream(dir.path() / "garbage.pem") << "-----BEGIN CERTIFICATE-----\nnot base64\n";
  replace(extra, dir.path() / "garbage.pem");
  {
    Ctx ctx = fresh_context();
    EXPECT_FALSE(add_extra_roots(ctx.get(), extra.string()));
    EXPECT_TRUE(trusted(ctx.get()).empty());
  }
  stdfs::remove(extra);
  {
    Ctx ctx = fresh_context();
    EXPECT_FALSE(add_extra_roots(ctx.get(), extra.string()));
    EXPECT_TRUE(add_extra_roots(ctx.get(), ""));
    EXPECT_TRUE(trusted(ctx.get()).empty());
  }
}

}  // namespace
}  // namespace nelvo::platform
