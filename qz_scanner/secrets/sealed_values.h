// The build's sealed values, generated into the build tree by qz_seal. Each text is
// standard base64 of AES-128-CBC ciphertext; Decrypt with kUnsealKey unseals it. Nothing
// here is plaintext.
#pragma once

#include <array>
#include <string_view>

namespace secrets::sealed {

extern const std::string_view kTLSCert;        // loopback server certificate, PEM
extern const std::string_view kTLSKey;         // its private key, PEM
extern const std::string_view kAppSecret;      // the application secret's text
extern const std::string_view kBackendRoots;   // PEM roots for backend HTTPS; empty text (test before
                                               // unsealing): the system's roots
extern const std::string_view kCodeSignRoots;  // PEM roots of the code-signature check
extern const std::array<unsigned char, 16> kUnsealKey;

}  // namespace secrets::sealed
