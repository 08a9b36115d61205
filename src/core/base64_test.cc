#include "core/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace tovra {
namespace {

TEST(Base64, EncodesRfcVectors) {
  struct {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes);
  }
}

// Every length up to a few rounds of the 12-byte and 8-symbol loops, so that
// each tail meets each loop's exit.
TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string bytes;
  for (int len = 0; len <= 100; ++len) {
    SCOPED_TRACE(len);
    std::string text = base64_encode(bytes);
    ASSERT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    ASSERT_EQ(base64_decode(text), bytes);
    bytes.push_back(static_cast<char>(len * 151 + 7));
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Base64, DecodeErrorsInOrderOfPrecedence) {
  struct {
    std::string text, error;
  } cases[] = {
      // Padding left out or short.
      {"QQ", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QUJ", "Invalid padding"},
      {"QUJDQQ", "Invalid padding"},
      {"QUJDQQ=", "Invalid padding"},
      // A single symbol left over.
      {"Q", "Invalid input length: 1"},
      {"QUJDR", "Invalid input length: 5"},
      // Bytes outside the alphabet: white space, the URL-safe symbols,
      // non-ASCII; the first one counts.
      {"QUJD\n", "Invalid symbol 10, offset 4."},
      {"QQ==\n", "Invalid symbol 10, offset 4."},
      {"QUJD QUJD", "Invalid symbol 32, offset 4."},
      {"QUJD-_==", "Invalid symbol 45, offset 4."},
      {"QUJ\xff", "Invalid symbol 255, offset 3."},
      {"QUJDQUJDQUJDQ*JDQUJD", "Invalid symbol 42, offset 13."},
      {"QUJDQUJDQUJDQUJDQUJD!Q==", "Invalid symbol 33, offset 20."},
      // An earlier bad symbol wins over a bad length...
      {"Q!JDR", "Invalid symbol 33, offset 1."},
      // ...but a stray last byte making the length 1 too long comes first.
      {"!UJD\n", "Invalid symbol 10, offset 4."},
      // "=" where it can't be: in the middle, first or second in the final
      // group, or followed by a symbol (reported at the first "=").
      {"QQ==QQ==", "Invalid symbol 61, offset 2."},
      {"QUJD=", "Invalid symbol 61, offset 4."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Q===", "Invalid symbol 61, offset 1."},
      {"QUJDQ=", "Invalid symbol 61, offset 5."},
      {"QQ=A", "Invalid symbol 61, offset 2."},
      {"QQ=\n", "Invalid symbol 61, offset 2."},
      {"QUJ==", "Invalid symbol 61, offset 3."},
      // Data bits in the last symbol that an encoder leaves zero.
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUK=", "Invalid last symbol 75, offset 2."},
      {"QUJDQR==", "Invalid last symbol 82, offset 5."},
      // Padding is checked before the last symbol's bits.
      {"QR", "Invalid padding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = base64_decode(c.text);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error(), c.error);
  }
}

}  // namespace
}  // namespace tovra
