#include <gtest/gtest.h>

#include "vfs/formats.h"
#include "vfs/memory.h"

namespace nelvo::vfs {
namespace {

TEST(VfsUnits, RegistriesFillAndEmpty) {
  string_formats_unit_initialize();
  cipher_unit_initialize();
  memory_unit_initialize();
  ASSERT_NE(g_vfs_memory_manager, nullptr);
  EXPECT_EQ(g_vfs_memory_manager->memory_limit(), 0);
  const auto formats = RegisteredStringFormats();
  ASSERT_EQ(formats.size(), 6u);
  EXPECT_EQ(formats.front().ClassName, "TStringFormat");
  EXPECT_EQ(formats.back().ClassName, "TStringFormat_XX");
  EXPECT_TRUE(CipherRegistered("TCipher_Rijndael"));

  // A class for a format already taken replaces the earlier one in its slot.
  RegisterStringFormat({"TStringFormat_MIME64_Other", 3});
  EXPECT_EQ(RegisteredStringFormats().size(), 6u);
  ASSERT_TRUE(StringFormat(3).has_value());
  EXPECT_EQ(StringFormat(3)->ClassName, "TStringFormat_MIME64_Other");

  memory_unit_finalize();
  cipher_unit_finalize();
  string_formats_unit_finalize();
  EXPECT_EQ(g_vfs_memory_manager, nullptr);
  EXPECT_TRUE(RegisteredStringFormats().empty());
  EXPECT_FALSE(CipherRegistered("TCipher_Rijndael"));
  EXPECT_FALSE(StringFormat(3).has_value());
}

}  // namespace
}  // namespace nelvo::vfs
