/*
 * Tests the base64 codec and key fingerprints. decodeBase64 must round-trip the standard vectors
 * and reject text that is not in canonical padded form. A fingerprint is the base64 text of a
 * 32-byte hash. Its short form is the first four bytes in uppercase hex, split into two groups.
 */
#include "base/key_fingerprint.h"

#include <gtest/gtest.h>

namespace hb {
namespace {

TEST(KeyFingerprint, Base64RoundTripsAndRefusesNonCanonicalText) {
  // RFC 4648 test vectors.
  const struct {
    std::string raw, text;
  } vectors[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"},
                 {"\xff\xfe", "//4="}};
  for (const auto& v : vectors) {
    EXPECT_EQ(encodeBase64(v.raw), v.text);
    EXPECT_EQ(decodeBase64(v.text), v.raw) << v.text;
  }
  // Rejected inputs: missing or extra padding, nonzero bits left over after the last byte
  // ("Zh=="), an embedded space, padding in mid-text, and a character outside the standard
  // alphabet.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9v Zg==", "Zg==Zg==", "Zm-v", "Zm9=v"}) {
    EXPECT_EQ(decodeBase64(bad), std::nullopt) << bad;
  }
}

TEST(KeyFingerprint, ShortFormIsTheFirstFourBytesOfA32ByteHash) {
  std::string hash(32, '\0');
  hash[0] = '\x4f';
  hash[1] = '\x2a';
  hash[2] = '\x91';
  hash[3] = '\xc0';
  // 32 bytes fill 11 groups of four characters, including one padding sign, for 44 characters in
  // all.
  const std::string pk = encodeBase64(hash);
  EXPECT_EQ(pk.size(), 44u);
  EXPECT_TRUE(isKeyFingerprint(pk));
  // The bytes 4f 2a 91 c0 appear in uppercase hex, with a dash after the second byte.
  EXPECT_EQ(shortFingerprint(pk), "4F2A-91C0");
  // A hash of another length, or text that is not base64, has no short form.
  EXPECT_FALSE(isKeyFingerprint(encodeBase64(std::string(31, 'x'))));
  // A 33-byte hash gives an empty short form rather than a truncated one.
  EXPECT_EQ(shortFingerprint(encodeBase64(std::string(33, 'x'))), "");
  EXPECT_EQ(shortFingerprint("not a key"), "");
}

}  // namespace
}  // namespace hb
