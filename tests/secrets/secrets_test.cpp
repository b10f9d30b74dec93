#include "qz_scanner/secrets/secrets.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

const std::array<unsigned char, 16> kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const char* kKeyHex = "00112233445566778899aabbccddeeff";

// Seals `padded` (already a whole number of blocks) with the openssl command line, the
// way a release's values are produced outside the build.
std::string sealWithOpenSSL(const std::string& padded) {
  auto dir = std::filesystem::temp_directory_path() / ("qz_secrets_test_" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  auto in = dir / "plain.bin";
  std::ofstream(in, std::ios::binary) << padded;
  std::string cmd = "openssl enc -aes-128-cbc -nopad -a -A -K " + std::string(kKeyHex) + " -iv " + kKeyHex +
                    " -in " + in.string();
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  std::filesystem::remove_all(dir);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string pad(std::string plain) {
  plain.push_back('\x80');
  while (plain.size() % 16 != 0) plain.push_back('\0');
  return plain;
}

TEST(Decrypt, UnsealsValuesSealedByOpenSSL) {
#ifdef _WIN32
  GTEST_SKIP() << "the values are sealed by the openssl command, a tool of the Linux build machine";
#endif
  for (std::string plain : {std::string("s3cr3t"), std::string(16, 'x'), std::string("a\0\0b", 4),
                            std::string("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n")}) {
    std::string sealed = sealWithOpenSSL(pad(plain));
    ASSERT_FALSE(sealed.empty());
    EXPECT_EQ(secrets::Decrypt(sealed, kKey), plain);
  }
}

TEST(Decrypt, UnusableTextOrKeyGivesEmpty) {
#ifdef _WIN32
  GTEST_SKIP() << "the values are sealed by the openssl command, a tool of the Linux build machine";
#endif
  std::string sealed = sealWithOpenSSL(pad("value"));
  std::array<unsigned char, 15> shortKey{};
  EXPECT_EQ(secrets::Decrypt(sealed, shortKey), "");
  for (std::string bad : {sealed.substr(0, sealed.size() - 1) + "*", std::string("abc"), std::string("ab=c"),
                          std::string("====")}) {
    EXPECT_EQ(secrets::Decrypt(bad, kKey), "") << bad;
  }
  // Decodes fine but is not a whole number of blocks: nothing to unseal.
  EXPECT_EQ(secrets::Decrypt("AAAAAAAAAAAAAAAA", kKey), "");
}

TEST(UnpadData, StripsThePaddingOnly) {
  struct Case {
    std::string data, want;
  } cases[] = {
      {std::string("abc\x80", 4), "abc"},
      {std::string("abc\x80\0\0", 6), "abc"},
      // A whole block of padding after a full block.
      {std::string(16, 'q') + std::string("\x80") + std::string(15, '\0'), std::string(16, 'q')},
      // Zero bytes before the marker belong to the data.
      {std::string("a\0\0\x80\0", 5), std::string("a\0\0", 3)},
      {std::string("\x80", 1), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(secrets::unpadData(c.data), c.want);
}

// A damaged padding is an error value the caller handles; the process goes on.
TEST(UnpadData, BrokenPaddingIsAnErrorNotAnAbort) {
  for (std::string bad : {std::string(), std::string(16, '\0'), std::string("abc\x7f"), std::string("ab\x80q")}) {
    auto unpadded = secrets::unpadData(bad);
    ASSERT_FALSE(unpadded) << testing::PrintToString(bad);
    EXPECT_EQ(unpadded.error().message(), "The data was not padded properly");
  }
  // A sealed text that decodes to nothing at all is a padding error too.
  auto decrypted = secrets::Decrypt("", kKey);
  ASSERT_FALSE(decrypted);
  EXPECT_EQ(decrypted.error().message(), "The data was not padded properly");
}

}  // namespace
