/*
 * Produces a signed copy of a file: reads the PEM private key and certificate, makes a detached
 * CMS signature over the input, DER-encodes it and checks its size, then copies the input to the
 * output and appends the DER and the trailer. The helpers in the anonymous namespace tie each
 * OpenSSL object to a unique_ptr so every early return frees it, and turn OpenSSL's error queue
 * into message text.
 */
#include "tools/qz_sign/sign.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <fstream>
#include <memory>
#include <vector>

#include "qz_scanner/platform/codesign.h"

namespace qz_sign {

namespace {

// Adapts an OpenSSL free function to unique_ptr's deleter interface.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
void freeBIO(BIO* b) { BIO_free_all(b); }
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, freeBIO>>;
using CMSPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

std::string opensslReason() {
  // Takes the most recent queued error, falls back to "unknown reason" when the queue is empty,
  // and clears the queue so a later failure cannot report a stale reason.
  unsigned long code = ERR_peek_last_error();
  char buffer[256] = "unknown reason";
  if (code != 0) ERR_error_string_n(code, buffer, sizeof buffer);
  ERR_clear_error();
  return buffer;
}

}  // namespace

base::Status SignFile(const std::string& in, const std::string& out, const std::string& keyFile,
                      const std::string& certFile) {
  BIOPtr keyIn(BIO_new_file(keyFile.c_str(), "rb"));
  // When the file cannot be opened the key stays null, so both cases share one message.
  KeyPtr key(keyIn ? PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return base::Fail("cannot read the private key " + keyFile + ": " + opensslReason());
  BIOPtr certIn(BIO_new_file(certFile.c_str(), "rb"));
  X509Ptr cert(certIn ? PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return base::Fail("cannot read the certificate " + certFile + ": " + opensslReason());

  BIOPtr content(BIO_new_file(in.c_str(), "rb"));
  if (!content) return base::Fail("cannot open " + in + ": " + opensslReason());
  // CMS_sign streams the content through the digest; CMS_BINARY keeps its bytes as they are.
  CMSPtr cms(CMS_sign(cert.get(), key.get(), nullptr, content.get(), CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP));
  if (!cms) return base::Fail("signing failed: " + opensslReason());
  // A null output pointer only measures; the second call writes into the buffer and advances p.
  int derSize = i2d_CMS_ContentInfo(cms.get(), nullptr);
  if (derSize <= 0) return base::Fail("cannot encode the signature: " + opensslReason());
  std::vector<unsigned char> der(static_cast<size_t>(derSize));
  unsigned char* p = der.data();
  if (i2d_CMS_ContentInfo(cms.get(), &p) != derSize) return base::Fail("cannot encode the signature");
  // Checked before the output is opened, so an oversized signature leaves no output file.
  if (der.size() > platform::kMaxAppendedSignatureSize) return base::Fail("the signature is larger than the check accepts");

  std::ifstream source(in, std::ios::binary);
  std::ofstream target(out, std::ios::binary | std::ios::trunc);
  if (!source || !target) return base::Fail("cannot open " + in + " or " + out);
  std::vector<char> buffer(64 << 10);
  // A short final read ends the loop but is still written through gcount: a 100 KiB file goes out
  // as 64 KiB, then 36 KiB.
  while (source) {
    source.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    target.write(buffer.data(), source.gcount());
  }
  // End of file also sets failbit, so only bad() marks a real read error.
  if (source.bad()) return base::Fail("cannot read " + in);
  auto tail = platform::AppendedSignatureTail(static_cast<uint32_t>(der.size()));
  target.write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  target.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
  // Closing flushes, so any failed write shows in the stream state checked next.
  target.close();
  if (!target) return base::Fail("cannot write " + out);
  return {};
}

}  // namespace qz_sign
