/*
 * Exercises the adapter base class through a small remote adapter that refuses each open and
 * counts the calls that reach it. The tests feed tables of paths through the URI and path helpers
 * and check error texts, location types and path splitting. The last two look at control flow:
 * which checks the open wrapper makes before it hands over to the adapter, and when
 * ensure_connected calls connect.
 */
#include "fs/adapter.h"

#include <gtest/gtest.h>

#include "fs/fs.h"

namespace nelvo::fs {
namespace {

// A server location in the URI form, as the remote adapters are.
class UriAdapter : public tfs_nelvo_adapter {
 public:
  // The scheme and path form are set in the body, after the base is built with the bare uri, so
  // URI handling is ready once the object exists.
  UriAdapter(const WideString& scheme_, const WideString& uri_) : tfs_nelvo_adapter(nullptr, u"L", uri_, 21, u"", u"", 31) {
    scheme = scheme_;
    set_path_form(u"/", u'/');
  }
  bool file_exists(const WideString&) const override { return false; }
  // Counts the call, then refuses with a null stream, so a test can tell a refusal by the wrapper
  // from one by the adapter.
  int open_file(const WideString&, std::uint32_t, TStream*& stream, int) override {
    ++opens;
    stream = nullptr;
    return kAccessDenied;
  }
  bool search(const WideString&) override { return false; }
  int rename_file(const WideString&, const WideString&) override { return -1; }
  int rename_folder(const WideString&, const WideString&) override { return -1; }
  // Counts the call but leaves connected as it was, which stands for a connection attempt that
  // failed.
  void connect() override { ++connects; }
  void disconnect() override { connected = false; }
  int opens = 0;
  int connects = 0;
};

TEST(AdapterInterface, CodesAndTheirMessages) {
  const struct {
    int code;
    const char16_t* text;
  } cases[] = {{kFileNotFound, u"File not found"},
               {kPathNotFound, u"Path not found"},
               {kAlreadyExists, u"File already exists"},
               {kAccessDenied, u"Access denied"},
               {kOk, u""}};
  for (const auto& c : cases) EXPECT_EQ(error_text(c.code), c.text) << c.code;
  // 0x19800 is 104448, so kNotActive lies 88 above kSystemError.
  EXPECT_EQ(kSystemError, 0x19800);
  EXPECT_EQ(kNotActive, 104536);
  EXPECT_EQ(kEmptyMask, 103511);
}

TEST(AdapterInterface, UriForms) {
  UriAdapter ftp(u"ftp://", u"ftp://host/base");
  const struct {
    const char16_t* in;
    const char16_t* expanded;
    const char16_t* server_path;
  } cases[] = {
      {u"ftp://host//dir///x", u"ftp://host/dir/x", u"host//dir///x"},
      {u"ftp://host/base/a/b.txt", u"ftp://host/base/a/b.txt", u"/a/b.txt"},
      {u"host/dir", u"host/dir", u"host/dir"},  // no scheme: unchanged
      {u"ftp://host/base/C:\\x", u"ftp://host/base/C:\\x", u"x"},
  };
  for (const auto& c : cases) {
    WideString out;
    ftp.expand_path(c.in, out);
    EXPECT_EQ(out, c.expanded) << wide_to_utf8(c.in);
    ftp.path_from_uri(c.in, out);
    EXPECT_EQ(out, c.server_path) << wide_to_utf8(c.in);
  }
  // A uri stored without its scheme matches as well.
  UriAdapter bare(u"ftp://", u"host//base");
  // The doubled slash in the stored uri doesn't prevent the match either; the base is still cut
  // off and "/a" is left.
  WideString out;
  bare.path_from_uri(u"ftp://host/base/a", out);
  EXPECT_EQ(out, u"/a");
}

// The scheme matches in either case, and the 16-digit computer ID goes with it. A remainder
// without a leading slash gets one ("rel" becomes "/rel"), while text without the scheme passes
// unchanged.
TEST(AdapterInterface, PeerAddressesAsLocalPaths) {
  const struct {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"KZAR://0123456789ABCDEF/home/a b/x.txt", u"/home/a b/x.txt"},
      {u"kzar://0123456789ABCDEF/", u"/"},
      {u"kzar://0123456789ABCDEF", u""},  // the computer's root: its drives
      {u"kzar://0123456789ABCDEFrel", u"/rel"},
      {u"/home/x", u"/home/x"},
      {u"D:\\x", u"D:\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(tfs::local_path_from_uri(c.in), c.out) << wide_to_utf8(c.in);
}

TEST(AdapterInterface, LocationTypes) {
  EXPECT_EQ(location_type_name(5), u"FTP");
  EXPECT_EQ(location_type_name(17), u"Yandex");
  EXPECT_EQ(location_type_name(18), u"Unknown");
  EXPECT_EQ(location_type_name(-1), u"Unknown");
  EXPECT_EQ(location_type_from_name(u"ftp"), 0);  // exact comparison: a peer location
  EXPECT_EQ(location_type_from_name(u"FTP"), 5);
  EXPECT_EQ(location_type_from_name(u"Amazon S3"), 6);
  EXPECT_EQ(location_type_from_name(u""), 0);
  // The round trip also proves the names distinct: if two types shared one, the lookup could not
  // return both numbers.
  for (int t = 0; t < kLocationTypeCount; ++t) EXPECT_EQ(location_type_from_name(location_type_name(t)), t);
  EXPECT_EQ(location_type(13).flags, 10);
  EXPECT_EQ(location_type(9).scheme, u"dav://");
}

TEST(AdapterInterface, PathSplitting) {
  UriAdapter a(u"ftp://", u"h");
  WideString folder, name;
  a.split_path(u"/a/b/c.txt", folder, name);
  EXPECT_EQ(folder, u"/a/b");
  EXPECT_EQ(name, u"c.txt");
  // With the only slash in front there is no folder part, so the folder is empty and the name
  // keeps its slash.
  a.split_path(u"/top", folder, name);
  EXPECT_EQ(folder, u"");
  EXPECT_EQ(name, u"/top");
  EXPECT_TRUE(a.is_absolute_path(u"/x"));
  EXPECT_TRUE(a.is_absolute_path(u"C:x"));
  EXPECT_FALSE(a.is_absolute_path(u"x/y"));
  EXPECT_EQ(a.compare_paths(u"ABC", u"abc"), 0);
}

TEST(AdapterInterface, TheOpenWrapperChecksBeforeOpening) {
  UriAdapter a(u"ftp://", u"h");
  // Starts as a non-null value so that the null check below shows the wrapper clearing it.
  TStream* s = reinterpret_cast<TStream*>(1);
  EXPECT_EQ(a.open(u"ftp://h/missing", fmRead, s, smDenyNone), kFileNotFound);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(a.opens, 0);
  // With fmCreate a missing file is no reason to stop, so the call reaches open_file. Its refusal
  // is passed on, and no stream is counted as open.
  EXPECT_EQ(a.open(u"ftp://h/new", fmWrite | fmCreate, s, smDenyNone), kAccessDenied);
  EXPECT_EQ(a.opens, 1);
  EXPECT_EQ(a.open_stream_count(), 0u);
}

// The return value says nothing about the connection: connect ran, connected is still false, and
// the answer is true. Once connected is set, connect is not called again.
TEST(AdapterInterface, EnsureConnectedAnswersTrueWhateverConnectDid) {
  UriAdapter a(u"ftp://", u"h");
  EXPECT_TRUE(a.ensure_connected());
  EXPECT_EQ(a.connects, 1);
  EXPECT_FALSE(a.connected);
  a.connected = true;
  EXPECT_TRUE(a.ensure_connected());
  EXPECT_EQ(a.connects, 1);
}

}  // namespace
}  // namespace nelvo::fs
