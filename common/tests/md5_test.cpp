/*
 * Compares md5Hex with published digests, written as 32 lowercase hex digits, for three inputs.
 */
#include "common/md5.h"

#include <gtest/gtest.h>

TEST(Md5Hex, Rfc1321Vectors) {
  EXPECT_EQ(common::md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(common::md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(common::md5Hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
}
