/*
 * Pins down what decodeBase64 returns for padded, unpadded and stray-character input, where
 * nullopt means the text was refused and an empty string is a valid result.
 */
#include <gtest/gtest.h>

#include "Sonmark/Platform/Base64.h"

namespace sonmark {
namespace {

TEST(Base64Tests, DecodesWithAndWithoutPadding) {
  EXPECT_EQ(decodeBase64(""), "");
  EXPECT_EQ(decodeBase64("TWFu"), "Man");
  EXPECT_EQ(decodeBase64("TWE="), "Ma");
  EXPECT_EQ(decodeBase64("TWE"), "Ma");
  EXPECT_EQ(decodeBase64("TQ=="), "M");
  // The values 62, 63, 62, 63 join into the bytes fb ff bf.
  EXPECT_EQ(decodeBase64("+/+/"), std::string("\xfb\xff\xbf"));
}

TEST(Base64Tests, CharactersOutsideTheAlphabet) {
  EXPECT_EQ(decodeBase64("TW\nFu"), std::nullopt);
  EXPECT_EQ(decodeBase64("TW\nF u\r\n", Base64Characters::skipUnknown), "Man");
  // Data after the padding is not Base64 in either mode.
  EXPECT_EQ(decodeBase64("TQ==TWFu"), std::nullopt);
  EXPECT_EQ(decodeBase64("TQ==TWFu", Base64Characters::skipUnknown), std::nullopt);
  EXPECT_EQ(decodeBase64("TQ==\n", Base64Characters::skipUnknown), "M");
}

}  // namespace
}  // namespace sonmark
