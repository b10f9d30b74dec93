// qz_sign: signs a file in the appended-signature layout that the scanner's code-signature
// check accepts on Linux, for development and tests.
//
//   qz_sign --in FILE --out FILE [--key KEY.pem] [--cert CERT.pem]
//
// The key and certificate default to the build tree's development signer (dev/codesign.key,
// dev/codesign.crt), which chains to the build's trusted code-signing root. The build tree
// also holds dev/codesign_noeku.* (a signer without the codeSigning usage) and
// dev/untrusted_signer.* (issued by a root the build does not trust) for tests.

#include <cstdio>
#include <cstring>
#include <string>

#include "tools/qz_sign/sign.h"

namespace {

void usage() {
  std::fputs("usage: qz_sign --in FILE --out FILE [--key KEY.pem] [--cert CERT.pem]\n"
             "  default key and certificate: " QZ_SIGN_DEV_DIR "/codesign.key, " QZ_SIGN_DEV_DIR "/codesign.crt\n",
             stderr);
}

}  // namespace

int main(int argc, char** argv) {
  std::string in, out, key = QZ_SIGN_DEV_DIR "/codesign.key", cert = QZ_SIGN_DEV_DIR "/codesign.crt";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help") {
      usage();
      return 0;
    }
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    std::string value = argv[++i];
    if (arg == "--in") in = value;
    else if (arg == "--out") out = value;
    else if (arg == "--key") key = value;
    else if (arg == "--cert") cert = value;
    else {
      usage();
      return 2;
    }
  }
  if (in.empty() || out.empty() || in == out) {
    usage();
    return 2;
  }
  if (auto st = qz_sign::SignFile(in, out, key, cert); !st) {
    std::fprintf(stderr, "qz_sign: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
