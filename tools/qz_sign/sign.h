// Signing in the appended-signature layout that the scanner's code-signature check reads
// on Linux (see qz_scanner/platform/codesign.h): the content, a detached DER CMS
// SignedData over it carrying the signer's certificate, the 12-byte trailer and the magic.
// Development and test use only: the keys live in the build tree (build*/dev/).
#pragma once

#include <string>

#include "qz_scanner/base/error.h"

namespace qz_sign {

// Writes `out` (created or truncated, not executable): the bytes of `in`, streamed, then
// the signature made with the PEM private key `keyFile` and PEM certificate `certFile`,
// then the trailer. `in` and `out` must differ.
base::Status SignFile(const std::string& in, const std::string& out, const std::string& keyFile,
                      const std::string& certFile);

}  // namespace qz_sign
