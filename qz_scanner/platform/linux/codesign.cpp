/*
 * Verifies a detached CMS SignedData appended to the end of a file, followed by a fixed-size tail
 * that carries a magic, an identifier type and the signature's big-endian length.
 * VerifyCodeSignature reads the tail and passes it to ParseAppendedSignatureTail, which yields
 * where the content ends and how long the signature is. It then reads and decodes the DER
 * signature and builds a trust store, either from the given PEM roots or from the system's roots.
 * It checks the signer's certificate chain, and CMS_verify checks the signature over bytes [0,
 * contentSize), streamed through a custom BIO. OpenSSL objects created here are held by unique_ptr
 * aliases that call the matching free function.
 */
#include "qz_scanner/platform/codesign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

namespace {

// Turns a free function into a stateless unique_ptr deleter, so each alias below stays the size of
// a plain pointer.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
// BIO_free_all also frees any BIOs chained onto this one.
void freeBIO(BIO* b) { BIO_free_all(b); }
// pop_free releases every certificate in the stack as well as the stack itself.
void freeStack(STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); }
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, freeBIO>>;
using CMSPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using CertStackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeStack>>;

// Closes the descriptor on every return path; -1 means there is nothing to close.
struct FileCloser {
  int fd = -1;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads exactly `len` bytes at `offset`; false on an error or an early end (the file
// shrank under us).
bool preadAll(int fd, unsigned char* out, size_t len, uint64_t offset) {
  while (len > 0) {
    ssize_t got = ::pread(fd, out, len, static_cast<off_t>(offset));
    // A signal interrupting the read is retried. pread leaves the file offset alone, so other
    // readers of the descriptor are unaffected.
    if (got < 0 && errno == EINTR) continue;
    // A zero return is end of file before `len` bytes arrived. For example, asking for 40 bytes of
    // a file with 25 left reads 25 bytes, and the next call then gets 0 and fails.
    if (got <= 0) return false;
    out += got;
    len -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// A read-only BIO over bytes [0, end) of an open file, so that the content is streamed
// through the digest without being loaded whole.
struct BoundedFile {
  int fd = -1;
  uint64_t pos = 0;
  // Exclusive limit: the signature's start offset, so the digest never reads the signature or the
  // tail.
  uint64_t end = 0;
  // Set on a read error, so the caller can tell an I/O failure apart from a signature that does
  // not match. CMS_verify reports both the same way.
  bool failed = false;
};

// Returning 0 signals end of data. Each request is clamped to the bytes left; for example, with
// pos 900, end 1000 and len 4096, only 100 bytes are asked for. On a read error the call returns
// -1 and marks `failed`.
int boundedRead(BIO* bio, char* out, int len) {
  auto* f = static_cast<BoundedFile*>(BIO_get_data(bio));
  if (f == nullptr || len <= 0) return 0;
  if (f->pos >= f->end) return 0;
  size_t want = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(len), f->end - f->pos));
  for (;;) {
    ssize_t got = ::pread(f->fd, out, want, static_cast<off_t>(f->pos));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      f->failed = true;
      return -1;
    }
    f->pos += static_cast<uint64_t>(got);
    return static_cast<int>(got);
  }
}

// Only EOF and FLUSH are answered; every other command returns 0.
long boundedCtrl(BIO* bio, int cmd, long, void*) {
  auto* f = static_cast<BoundedFile*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_EOF: return f == nullptr || f->pos >= f->end ? 1 : 0;
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

// Marks the BIO initialised so that reads are allowed. Its data pointer is attached later with
// BIO_set_data.
int boundedCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* boundedFileMethod() {
  // Built once, on first use, through a function-local static, and kept for the life of the
  // process. If BIO_meth_new failed, this call and every later one return nullptr.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qz bounded file");
    if (m != nullptr) {
      BIO_meth_set_read(m, boundedRead);
      BIO_meth_set_ctrl(m, boundedCtrl);
      BIO_meth_set_create(m, boundedCreate);
    }
    return m;
  }();
  return method;
}

// The OpenSSL reason of the last failure, for error texts; clears the queue.
std::string opensslReason() {
  // Peeking takes the newest queued error without removing it; the whole queue is cleared
  // afterwards.
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text = buffer;
  }
  ERR_clear_error();
  return text.empty() ? "unknown reason" : text;
}

// With systemRoots set, the PEM text is ignored and the default certificate paths are used.
// Otherwise each certificate in the PEM text is added, and duplicates are skipped. Empty text, or
// text where no certificate could be added, is an error.
base::Result<StorePtr> trustStore(std::string_view rootsPEM, bool systemRoots) {
  StorePtr store(X509_STORE_new());
  if (!store) return base::Fail("the code signature check cannot create its trust store");
  if (systemRoots) {
    if (X509_STORE_set_default_paths(store.get()) != 1) {
      ERR_clear_error();
      return base::Fail("the code signature check cannot load the system's roots");
    }
    return store;
  }
  int count = 0;
  if (!rootsPEM.empty()) {
    BIOPtr in(BIO_new_mem_buf(rootsPEM.data(), static_cast<int>(rootsPEM.size())));
    if (!in) return base::Fail("the code signature check cannot read its trusted roots");
    while (X509Ptr cert{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)}) {
      if (X509_STORE_add_cert(store.get(), cert.get()) != 1) {
        ERR_clear_error();
        continue;  // the same root twice
      }
      ++count;
    }
    ERR_clear_error();  // the end of the PEM text reads as an error
  }
  if (count == 0) return base::Fail("no trusted code-signing roots");
  return store;
}

// The SignedData's single signer certificate, found among the certificates it carries.
base::Result<X509*> signerCertificate(CMS_ContentInfo* cms) {
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
  if (infos == nullptr || sk_CMS_SignerInfo_num(infos) != 1)
    return base::Fail("the code signature must have exactly one signer");
  if (CMS_set1_signers_certs(cms, nullptr, 0) < 0) {
    ERR_clear_error();
    return base::Fail("the code signature does not carry its signer's certificate");
  }
  X509* signer = nullptr;
  CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(infos, 0), nullptr, &signer, nullptr, nullptr);
  if (signer == nullptr) return base::Fail("the code signature does not carry its signer's certificate");
  return signer;
}

// Trust comes only from `store`. Certificates carried in the signature can serve only as
// intermediates. After the chain check, the signer must also name code signing in its extended key
// usage.
base::Status verifySignerChain(CMS_ContentInfo* cms, X509* signer, X509_STORE* store) {
  CertStackPtr carried(CMS_get1_certs(cms));  // untrusted: they may only link the signer to a root
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, signer, carried.get()) != 1) {
    ERR_clear_error();
    return base::Fail("the code signature check cannot verify certificates");
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    std::string reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    ERR_clear_error();
    return base::Fail("the signer's certificate does not chain to a trusted root: " + reason);
  }
  // The usage must be named: a certificate without the extension would be good for anything.
  uint32_t flags = X509_get_extension_flags(signer);
  // EXFLAG_INVALID marks extensions that failed to parse. EXFLAG_XKUSAGE says the extended key
  // usage extension is present at all.
  if ((flags & EXFLAG_INVALID) != 0 || (flags & EXFLAG_XKUSAGE) == 0 ||
      (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) == 0) {
    return base::Fail("the signer's certificate is not issued for code signing");
  }
  return {};
}

}  // namespace

// The tail is a trailer of kAppendedSignatureTrailerSize bytes followed by the magic. Bytes 0 to 7
// must be zero, except byte 2, which must be the PKCS#7 identifier; bytes 8 to 11 hold the
// signature's length. For example, with a T-byte tail, a 10000-byte file and a length of 500, the
// content is [0, 9500 - T) and the signature starts right after it.
base::Result<AppendedSignatureLayout> ParseAppendedSignatureTail(std::span<const unsigned char> tail,
                                                                 uint64_t fileSize) {
  if (fileSize < kAppendedSignatureTailSize || tail.size() != kAppendedSignatureTailSize)
    return base::Fail("the file carries no code signature");
  std::span<const unsigned char> magic = tail.subspan(kAppendedSignatureTrailerSize);
  if (!std::equal(magic.begin(), magic.end(), kAppendedSignatureMagic.begin()))
    return base::Fail("the file carries no code signature");

  const unsigned char* t = tail.data();
  // algorithm, hash, identifier type, signer name length, key identifier length, padding
  bool pkcs7 = t[0] == 0 && t[1] == 0 && t[2] == kAppendedSignatureIdPKCS7 && t[3] == 0 && t[4] == 0 && t[5] == 0 &&
               t[6] == 0 && t[7] == 0;
  if (!pkcs7) return base::Fail("the code signature is not a PKCS#7 signature");
  uint32_t size = (uint32_t{t[8]} << 24) | (uint32_t{t[9]} << 16) | (uint32_t{t[10]} << 8) | uint32_t{t[11]};
  if (size == 0) return base::Fail("the code signature is empty");
  if (size > kMaxAppendedSignatureSize) return base::Fail("the code signature is too large");
  // Cannot underflow, because the first check ensures fileSize is at least the tail size. A length
  // larger than what precedes the tail would place the signature before byte 0.
  if (size > fileSize - kAppendedSignatureTailSize)
    return base::Fail("the code signature's length reaches past the start of the file");
  return AppendedSignatureLayout{fileSize - kAppendedSignatureTailSize - size, size};
}

base::Status VerifyCodeSignature(const std::string& path, std::string_view trustedRootsPEM, bool systemRoots) {
  // O_NOFOLLOW refuses a symlink as the last component. All later reads go through this one
  // descriptor, so they all see the same file.
  FileCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (file.fd < 0) return base::Fail(std::string("cannot open the file to check its signature: ") + std::strerror(errno));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return base::Fail("the signed file is not a regular file");
  uint64_t fileSize = static_cast<uint64_t>(info.st_size);

  std::array<unsigned char, kAppendedSignatureTailSize> tailBytes{};
  // A file shorter than the tail is read whole. ParseAppendedSignatureTail then rejects it because
  // the length does not match.
  size_t tailLen = static_cast<size_t>(std::min<uint64_t>(fileSize, tailBytes.size()));
  if (!preadAll(file.fd, tailBytes.data(), tailLen, fileSize - tailLen)) return base::Fail("cannot read the signed file");
  auto layout = ParseAppendedSignatureTail(std::span(tailBytes.data(), tailLen), fileSize);
  if (!layout) return std::unexpected(layout.error());

  std::vector<unsigned char> der(layout->signatureSize);
  if (!preadAll(file.fd, der.data(), der.size(), layout->contentSize)) return base::Fail("cannot read the signed file");
  const unsigned char* p = der.data();
  CMSPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  // Decoding must consume the buffer exactly; trailing bytes after the DER structure are rejected.
  if (!cms || p != der.data() + der.size()) {
    ERR_clear_error();
    return base::Fail("the code signature is not a DER CMS structure");
  }
  // Detached means the signed content is not inside the structure; it is streamed from the file
  // below instead.
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1)
    return base::Fail("the code signature is not a detached SignedData");

  auto store = trustStore(trustedRootsPEM, systemRoots);
  if (!store) return std::unexpected(store.error());
  auto signer = signerCertificate(cms.get());
  if (!signer) return std::unexpected(signer.error());
  // The certificates are checked before any content is read, so a bad chain fails without hashing
  // the file.
  if (auto chain = verifySignerChain(cms.get(), *signer, store->get()); !chain) return chain;

  const BIO_METHOD* method = boundedFileMethod();
  if (method == nullptr) return base::Fail("the code signature check cannot read the content");
  BoundedFile content{file.fd, 0, layout->contentSize};
  BIOPtr contentBIO(BIO_new(method));
  if (!contentBIO) return base::Fail("the code signature check cannot read the content");
  // The BIO points at a stack object. It is detached right after CMS_verify, and boundedRead and
  // boundedCtrl both cope with a null pointer.
  BIO_set_data(contentBIO.get(), &content);
  // The certificates were checked above; here the signature over the streamed content.
  int ok = CMS_verify(cms.get(), nullptr, store->get(), contentBIO.get(), nullptr,
                      CMS_DETACHED | CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY);
  BIO_set_data(contentBIO.get(), nullptr);
  // Checked before `ok`, so a read failure is reported as such rather than as a signature
  // mismatch.
  if (content.failed) {
    ERR_clear_error();
    return base::Fail("cannot read the signed file's content");
  }
  if (ok != 1) {
    std::string reason = opensslReason();
    return base::Fail("the code signature does not verify over the file's content (" + reason + ")");
  }
  return {};
}

}  // namespace platform
