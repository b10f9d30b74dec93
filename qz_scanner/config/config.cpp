/*
 * Fills a run's settings and derives the values they hold. Init creates the working directory,
 * finds the home directory, computes the machine identifier and then fetches the configuration,
 * returning at the first error. The machine identifier is SHA-1 over the interfaces' hardware
 * addresses once they are sorted. The application credential joins the build's identifier and the
 * unsealed secret.
 */
#include "qz_scanner/config/config.h"

#include <openssl/evp.h>

#include <algorithm>

#include "qz_build_settings.h"
#include "qz_scanner/platform/paths.h"
#include "qz_scanner/secrets/sealed_values.h"
#include "qz_scanner/secrets/secrets.h"
#include "qz_scanner/utils/hex.h"
#include "qz_scanner/utils/work_files.h"

namespace config {

// Bytes compare as unsigned, so a byte of 0x80 or above sorts after 0x7f whatever the signedness
// of char; a proper prefix sorts before the longer address.
bool netInterfaceList::Less(size_t i, size_t j) const {
  const std::string& a = items_[i].HardwareAddr;
  const std::string& b = items_[j].HardwareAddr;
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

void netInterfaceList::Sort() {
  // Insertion sort through Less and Swap; a machine has a handful of interfaces.
  for (size_t i = 1; i < Len(); ++i)
    for (size_t j = i; j > 0 && Less(j, j - 1); --j) Swap(j, j - 1);
}

// Sorting first makes the identifier independent of the order the platform lists interfaces in:
// addresses B, A hash the same as A, B.
std::string machineIDFromInterfaces(std::vector<platform::NetInterface> interfaces) {
  netInterfaceList list(std::move(interfaces));
  list.Sort();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  for (const auto& ni : list.Items()) EVP_DigestUpdate(ctx, ni.HardwareAddr.data(), ni.HardwareAddr.size());
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  return utils::ToHex(digest, len);
}

std::string populateMachineID() {
  auto interfaces = platform::ListNetInterfaces();
  // A listing failure gives an empty identifier instead of failing Init.
  if (!interfaces) return "";
  return machineIDFromInterfaces(std::move(*interfaces));
}

std::string qzAppSecret() {
  if (secrets::sealed::kAppSecret.empty()) return "";
  // A sealed secret that cannot be unsealed leaves the credential without its secret part,
  // which the backend refuses.
  return secrets::Unseal(secrets::sealed::kAppSecret).value_or("");
}

std::string QZAppAccessToken() {
  std::string credential(build_settings::kAppID);
  credential += '|';
  credential += qzAppSecret();
  return credential;
}

// A failed step leaves the fields of later steps as they were; the machine identifier step cannot
// fail.
base::Status Init(RunSettings& settings) {
  auto dir = utils::CreateTempWorkingDir("", "QZScanner_");
  if (!dir) return std::unexpected(dir.error());
  settings.TempWorkingDir = *dir;

  auto home = platform::UserHomeDir();
  if (!home) return std::unexpected(home.error());
  settings.HomeDir = *home;

  settings.MachineID = populateMachineID();
  return fetchScannerConfigUpdates(settings.BackendHost, settings.Config);
}

}  // namespace config
