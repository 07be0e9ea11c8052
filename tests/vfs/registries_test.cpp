/*
 * Takes the string format, cipher and memory units through one cycle of initialize, use and
 * finalize, and checks the global state after each stage. The units are finalized in the reverse
 * of the order they were initialized in.
 */
#include <gtest/gtest.h>

#include "vfs/block_ciphers.h"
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
  EXPECT_EQ(formats.front(), &kStringFormat);
  EXPECT_EQ(formats.back(), &kStringFormat_XX);
  EXPECT_TRUE(CipherRegistered("TCipher_Rijndael"));
  ASSERT_EQ(CipherRegistry().size(), 1u);
  EXPECT_EQ(CipherRegistry()[0].Text, "Rijndael=");

  // Registering a class again replaces its text; a name is trimmed.
  EXPECT_TRUE(RegisterCipher(&TCipher_Rijndael::Class, "  AES ", "Advanced"));
  EXPECT_FALSE(RegisterCipher(nullptr, "x", "y"));
  // An empty name falls back to the class name without its "TCipher_" prefix, hence "Blowfish="
  // below.
  EXPECT_TRUE(RegisterCipher(&TCipher_Blowfish::Class, "", "64-bit block"));
  ASSERT_EQ(CipherRegistry().size(), 2u);
  EXPECT_EQ(CipherRegistry()[0].Text, "AES=Advanced");
  EXPECT_EQ(CipherRegistry()[1].Text, "Blowfish=64-bit block");

  memory_unit_finalize();
  cipher_unit_finalize();
  string_formats_unit_finalize();
  EXPECT_EQ(g_vfs_memory_manager, nullptr);
  EXPECT_TRUE(RegisteredStringFormats().empty());
  EXPECT_FALSE(CipherRegistered("TCipher_Rijndael"));
  // An id of -1 finds the MIME64 format only while the unit is initialized.
  EXPECT_EQ(FindStringFormat(-1), nullptr);
}

}  // namespace
}  // namespace nelvo::vfs
