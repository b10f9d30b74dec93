// The platform's code-signature trust check for a downloaded executable.
//
// The external scanner is downloaded from an address the backend names; it is made
// executable and started only when this check holds. Windows checks the file's
// Authenticode signature. Linux checks an appended signature in the layout the Linux
// kernel uses for modules:
//
//   content | signature | trailer (12 bytes) | "~Module signature appended~\n" (28 bytes)
//
// - signature: a DER CMS (PKCS#7) SignedData, detached over the content (the file's bytes
//   before it) and carrying the signer's certificate (and any intermediates);
// - trailer: algorithm 0, hash 0, identifier type 2 (PKCS#7), signer name length 0, key
//   identifier length 0, three zero bytes, then the signature's length as a big-endian
//   32-bit number.
//
// The check holds when the signature verifies over the content, the signer's certificate
// chains to one of the trusted roots (and only to those: the system's roots are never
// consulted) and carries the extended key usage codeSigning. The content is streamed
// from the file, never held whole in memory; the signature is capped at
// kMaxAppendedSignatureSize. Safe to call from any task.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qz_scanner/base/error.h"

namespace platform {

// Holds when `path` is a regular file whose code signature verifies and chains to one of
// the PEM certificates in `trustedRootsPEM` with the codeSigning usage. An empty root list
// trusts nothing. With `systemRoots` the roots are the ones the machine trusts instead
// (Windows: the local machine's Root store; Linux: OpenSSL's default locations) and
// `trustedRootsPEM` is not read. The error text names the check that failed.
//
// Windows: WinVerifyTrust (the generic Authenticode action) must answer yes, and then the
// signer's chain as the trust provider built it must carry no error status, end at a
// trusted root (compared as DER) and start with a leaf whose extended key usage names
// code signing; the provider's yes alone is not taken. Every certificate below the root is
// checked for revocation (fetched as needed): a revoked one is refused, and so is one whose
// status cannot be obtained although it names a CRL distribution point or OCSP responder
// ("... cannot be determined"); one that names neither is not refused for revocation.
// Linux checks no revocation (the development platform).
base::Status VerifyCodeSignature(const std::string& path, std::string_view trustedRootsPEM, bool systemRoots = false);

// --- The appended-signature layout (Linux) ------------------------------------------

inline constexpr std::string_view kAppendedSignatureMagic = "~Module signature appended~\n";
inline constexpr size_t kAppendedSignatureTrailerSize = 12;
inline constexpr size_t kAppendedSignatureTailSize = kAppendedSignatureTrailerSize + kAppendedSignatureMagic.size();
inline constexpr uint8_t kAppendedSignatureIdPKCS7 = 2;
// A SignedData with a signer's certificate and a short chain takes a few kilobytes; the
// cap keeps a hostile length from becoming an allocation of gigabytes.
inline constexpr uint32_t kMaxAppendedSignatureSize = 256u << 10;

// Where the parts of a signed file lie: the content is bytes [0, contentSize), the
// signature the next signatureSize bytes, then the 40-byte tail.
struct AppendedSignatureLayout {
  uint64_t contentSize = 0;
  uint32_t signatureSize = 0;
};

// Reads the layout from a file's last bytes (`tail`, the last min(40, fileSize) bytes) and
// its size. Fails for a missing or damaged magic, a trailer of another kind, and a
// signature length that is zero, above the cap or reaches past the start of the file.
base::Result<AppendedSignatureLayout> ParseAppendedSignatureTail(std::span<const unsigned char> tail,
                                                                 uint64_t fileSize);

// The 40-byte tail that follows a signature of `signatureSize` bytes (for the signing tool).
inline std::array<unsigned char, kAppendedSignatureTailSize> AppendedSignatureTail(uint32_t signatureSize) {
  std::array<unsigned char, kAppendedSignatureTailSize> tail{};
  tail[2] = kAppendedSignatureIdPKCS7;
  tail[8] = static_cast<unsigned char>(signatureSize >> 24);
  tail[9] = static_cast<unsigned char>(signatureSize >> 16);
  tail[10] = static_cast<unsigned char>(signatureSize >> 8);
  tail[11] = static_cast<unsigned char>(signatureSize);
  for (size_t i = 0; i < kAppendedSignatureMagic.size(); ++i)
    tail[kAppendedSignatureTrailerSize + i] = static_cast<unsigned char>(kAppendedSignatureMagic[i]);
  return tail;
}

}  // namespace platform
