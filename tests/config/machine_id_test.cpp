/*
 * Checks the machine ID and the access credential. The ID is the SHA-1 hex digest of the network
 * interfaces' hardware addresses, concatenated in unsigned byte order. Empty addresses are left
 * out and duplicates are kept. The credential is the build's application identifier, a bar and the
 * secret.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qz_build_settings.h"
#include "qz_scanner/config/config.h"
#include "qz_scanner/utils/digests.h"

namespace {

platform::NetInterface nic(std::string addr, std::string name = "eth") {
  platform::NetInterface n;
  n.Name = std::move(name);
  n.HardwareAddr = std::move(addr);
  return n;
}

std::string sha1Hex(const std::string& bytes) { return utils::GetFileHashesFromContent(bytes).SHA1; }

// An empty interface list and a list holding only empty addresses, on any adapter name, must give
// one and the same digest.
TEST(MachineID, NoAddressesIsTheDigestOfNothing) {
  const std::string empty = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
  EXPECT_EQ(config::machineIDFromInterfaces({}), empty);
  EXPECT_EQ(config::machineIDFromInterfaces({nic(""), nic("", "lo")}), empty);
}

TEST(MachineID, SortsByUnsignedBytesWithPrefixFirst) {
  const std::string a("\x00\x1a\x2b", 3), b("\x00\x1a\x2b\x3c", 4), c("\x00\x1a\x2c", 3), hi("\xff\x01", 2);
  // The expected order, worked out: a comes before b because it is b's prefix, and b comes before
  // c since 0x2b < 0x2c. hi comes last because its 0xff byte counts as 255. The empty address adds
  // nothing.
  const std::string want = sha1Hex(a + b + c + hi);
  std::vector<platform::NetInterface> list = {nic(hi), nic(c), nic(b), nic(a), nic("")};
  std::sort(list.begin(), list.end(), [](auto& x, auto& y) { return x.Name < y.Name; });
  // Each order the loop visits must give the same digest, so the input order must not matter.
  do {
    EXPECT_EQ(config::machineIDFromInterfaces(list), want);
  } while (std::next_permutation(list.begin(), list.end(),
                                 [](auto& x, auto& y) { return x.HardwareAddr < y.HardwareAddr; }));
}

// Two adapters with the same address hash the address twice, so the result differs from the one
// for a single adapter.
TEST(MachineID, DuplicatesCountTwiceAndEveryAdapterMatters) {
  const std::string a("\x02\x42\xac\x11\x00\x02", 6);
  EXPECT_EQ(config::machineIDFromInterfaces({nic(a), nic(a)}), sha1Hex(a + a));
  EXPECT_NE(config::machineIDFromInterfaces({nic(a)}), config::machineIDFromInterfaces({nic(a), nic(a)}));
}

// Runs on the real interfaces, which cannot be predicted. The test only checks the form (40
// lowercase hex digits) and that a second call gives the same ID.
TEST(MachineID, ThisMachineGivesFortyHexDigits) {
  std::string id = config::populateMachineID();
  ASSERT_EQ(id.size(), 40u);
  EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char ch) { return std::isxdigit(ch) && !std::isupper(ch); }));
  EXPECT_EQ(id, config::populateMachineID());
}

TEST(Credential, IsTheIdentifierABarAndTheSecret) {
  std::string credential = config::QZAppAccessToken();
  ASSERT_GT(credential.size(), 16u);
  // The identifier fills the first 15 characters, so the bar is expected at index 15 and the
  // secret starts at 16.
  EXPECT_EQ(credential.substr(0, 15), build_settings::kAppID);
  EXPECT_EQ(credential[15], '|');
  // The secret is unsealed anew each time and is the same every time.
  EXPECT_EQ(credential.substr(16), config::qzAppSecret());
  EXPECT_EQ(credential, config::QZAppAccessToken());
}

}  // namespace
