// The transfer protocol's small pieces: version texts, the push greeting's
// token limit, and the frame and field readers' limits.
#include <gtest/gtest.h>

#include "upload_fixture.h"

namespace nelvo::share::test {
namespace {

TEST(TransferWire, VersionTexts) {
  struct Case {
    const char* text;
    const char* name;
    std::int32_t build;
  } cases[] = {
      {"KZAR 0.0.1.3054", "KZAR", 3054},   {"  KZAR 0.0.1.2996 ", "KZAR", 2996},
      {"Other/1.0 2.3.4.15", "Other", 15}, {"KZAR 0.0.1.x", "KZAR", 0},
      {"KZAR", "KZAR", 0},                 {"KZAR 1.2", "KZAR", 0},
      {"KZAR 1.2.3.99999999999", "KZAR", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(client_name_of(c.text), c.name);
    EXPECT_EQ(build_number_of(c.text), c.build);
  }
}

TEST(TransferWire, PushGreetingCarriesAtMost255TokenBytes) {
  const ByteString hash = sha1("file");
  for (std::size_t n : {0u, 1u, 255u}) {
    SCOPED_TRACE(n);
    const ByteString token(n, 't');
    const auto greeting = encode_push_greeting(hash, token);
    ASSERT_TRUE(greeting.has_value());
    const Frame f = read_frame(*greeting);
    ASSERT_EQ(f.status, FrameStatus::complete);
    EXPECT_EQ(f.kind, FrameKind::push_greeting);
    EXPECT_EQ(f.body.substr(0, 3), (ByteString{static_cast<char>(n), '\0', '\1'}));
    const std::size_t trailing = f.body.size() - (3 + n + 23);
    EXPECT_TRUE(trailing >= 2 && trailing <= 9) << trailing;
    EXPECT_EQ(push_handoff_text(f.body), "PUSH SHA1:" + core::tutil::bytes_to_hex(hash) + token + "\n\n");
  }
  // A longer token cannot travel: the push is dropped, never cut.
  EXPECT_FALSE(encode_push_greeting(hash, ByteString(256, 't')).has_value());
  // The hash ends the greeting: a token after it is not taken.
  const ByteString late = field(2, hash) + field(1, "late");
  EXPECT_EQ(push_handoff_text(late), "PUSH SHA1:" + core::tutil::bytes_to_hex(hash) + "\n\n");
  EXPECT_FALSE(push_handoff_text(field(1, "x") + field(2, hash.substr(0, 19))).has_value());
}

TEST(TransferWire, FrameLimits) {
  const ByteString body = "\x01" + field(1, sha1("a"));
  struct Case {
    const char* name;
    ByteString bytes;
    FrameStatus status;
  } cases[] = {
      {"whole", frame(body, 16), FrameStatus::complete},
      {"filler count 17", frame(body, 17), FrameStatus::close},
      {"body of 4 bytes", frame("\x01\x00\x00\x00", 3), FrameStatus::close},
      {"one byte short", frame(body, 3).substr(0, 3 + 3 + 2 + body.size() - 1), FrameStatus::need_more},
      {"head only", frame(body, 3).substr(0, 7), FrameStatus::need_more},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_frame(c.bytes).status, c.status);
  }
  EXPECT_EQ(read_frame(frame(body, 16)).body, body.substr(1));
  // A field that declares more than remains ends the reading.
  const ByteString bytes = field(1, "abc") + ByteString("\x09\x00\x05xy", 5);
  const auto fields = read_typed_fields(bytes);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].value, "abc");
}

}  // namespace
}  // namespace nelvo::share::test
