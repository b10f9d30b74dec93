// The code-signature check on Windows: the file's Authenticode signature as the system's
// trust provider judges it, and then the signer's chain as that provider built it, checked
// here as well: some providers (Wine's among them) answer yes for a chain that ends at an
// unknown root or for a signer that may not sign code.
//
// Revocation: the provider is asked for the whole chain's status, and every certificate
// below the root is checked here as well, against its issuer (Wine's provider and its chain
// engine, for a root that is not in the Root store, ask for none). A revoked certificate
// is always refused. A certificate that names where its status is published (a CRL
// distribution point or an OCSP responder) but whose status cannot be obtained (offline,
// the server unreachable or its answer unusable) is refused as well: an attacker who can
// block that server must not be able to turn a revoked signer into a good one. A
// certificate that names no such place cannot be revoked by its issuer, so there is
// nothing to ask and it is not refused for that.
#include "qz_scanner/platform/codesign.h"

#include <windows.h>
#include <wincrypt.h>
#include <softpub.h>
#include <wintrust.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qz_scanner/platform/windows/win_text.h"

namespace platform {

namespace {

using Der = std::vector<unsigned char>;

// The DER bytes of each certificate of a PEM text.
std::vector<Der> pemCertificates(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<Der> out;
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    size_t end = pem.find(kEnd, pos);
    if (end == std::string_view::npos) break;
    std::string_view block = pem.substr(pos, end + kEnd.size() - pos);
    DWORD size = 0;
    if (CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                             nullptr, nullptr) &&
        size > 0) {
      Der der(size);
      if (CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                               &size, nullptr, nullptr)) {
        der.resize(size);
        out.push_back(std::move(der));
      }
    }
    pos = end + kEnd.size();
  }
  return out;
}

bool sameDer(const Der& der, const CERT_CONTEXT* cert) {
  return cert != nullptr && der.size() == cert->cbCertEncoded &&
         std::equal(der.begin(), der.end(), cert->pbCertEncoded);
}

// Whether the local machine's Root store holds exactly this certificate.
bool machineTrustsRoot(const CERT_CONTEXT* root) {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG |
                                       CERT_STORE_OPEN_EXISTING_FLAG,
                                   L"Root");
  if (store == nullptr) return false;
  const CERT_CONTEXT* found =
      CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
  bool trusted = found != nullptr && found->cbCertEncoded == root->cbCertEncoded &&
                 std::equal(found->pbCertEncoded, found->pbCertEncoded + found->cbCertEncoded, root->pbCertEncoded);
  if (found != nullptr) CertFreeCertificateContext(found);
  CertCloseStore(store, 0);
  return trusted;
}

// The certificate names the code-signing usage in its extended key usage extension (a
// certificate without the extension would be good for anything, and is refused).
bool allowsCodeSigning(const CERT_CONTEXT* leaf) {
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(leaf, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size) || size == 0) return false;
  std::vector<unsigned char> buffer(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
  if (!CertGetEnhancedKeyUsage(leaf, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage, &size)) return false;
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
    if (std::string_view(usage->rgpszUsageIdentifier[i]) == szOID_PKIX_KP_CODE_SIGNING) return true;
  return false;
}

std::string hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
  return text;
}

std::string trustFailure(LONG rc) {
  switch (static_cast<HRESULT>(rc)) {
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
    case TRUST_E_PROVIDER_UNKNOWN:
      return "the file carries no code signature";
    case TRUST_E_BAD_DIGEST:
      return "the code signature does not verify over the file's content";
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
    case TRUST_E_EXPLICIT_DISTRUST:
      return "the signer's certificate does not chain to a trusted root";
    case CERT_E_EXPIRED:
      return "the signer's certificate has expired";
    case CERT_E_WRONG_USAGE:
      return "the signer's certificate is not issued for code signing";
    case CERT_E_REVOKED:
    case CRYPT_E_REVOKED:
      return "the signer's certificate chain holds a revoked certificate";
    default:
      return "the system's trust check refused the code signature (" + hex32(static_cast<uint32_t>(rc)) + ")";
  }
}

// An error status in the chain, named by the check it fails.
std::string chainFailure(DWORD status) {
  std::string code = " (chain status " + hex32(status) + ")";
  switch (static_cast<HRESULT>(status)) {
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
    case TRUST_E_EXPLICIT_DISTRUST:
      return "the signer's certificate does not chain to a trusted root" + code;
    case CERT_E_WRONG_USAGE:
      return "the signer's certificate is not issued for code signing" + code;
    case CERT_E_EXPIRED:
      return "the signer's certificate has expired" + code;
    case CERT_E_REVOKED:
    case CRYPT_E_REVOKED:
      return "the signer's certificate chain holds a revoked certificate" + code;
    default:
      return "the signer's certificate chain has an error status" + code;
  }
}

// The provider's answers that only say the revocation status could not be obtained; what
// they mean for the signature is decided by checkRevocation.
bool revocationUndetermined(DWORD code) {
  return static_cast<HRESULT>(code) == CRYPT_E_NO_REVOCATION_CHECK ||
         static_cast<HRESULT>(code) == CRYPT_E_REVOCATION_OFFLINE;
}

// Whether the certificate names a place where its issuer publishes its revocation status:
// a CRL distribution point, a freshest-CRL pointer or an OCSP responder.
bool namesRevocationSource(const CERT_CONTEXT* cert) {
  const CERT_INFO* info = cert->pCertInfo;
  if (CertFindExtension(szOID_CRL_DIST_POINTS, info->cExtension, info->rgExtension) != nullptr) return true;
  if (CertFindExtension(szOID_FRESHEST_CRL, info->cExtension, info->rgExtension) != nullptr) return true;
  const CERT_EXTENSION* aia = CertFindExtension(szOID_AUTHORITY_INFO_ACCESS, info->cExtension, info->rgExtension);
  if (aia == nullptr) return false;
  CERT_AUTHORITY_INFO_ACCESS* access = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_AUTHORITY_INFO_ACCESS, aia->Value.pbData, aia->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &access, &size))
    return true;  // an extension we cannot read may name one: not taken as "none"
  bool ocsp = false;
  for (DWORD i = 0; i < access->cAccDescr; ++i)
    ocsp = ocsp || std::string_view(access->rgAccDescr[i].pszAccessMethod) == szOID_PKIX_OCSP;
  LocalFree(access);
  return ocsp;
}

// Each certificate of the chain below the root, asked for its revocation status against
// its issuer (the root itself is trusted as configured, not through revocation).
base::Status checkRevocation(const CRYPT_PROVIDER_SGNR& signer) {
  for (DWORD i = 0; i + 1 < signer.csCertChain; ++i) {
    const CERT_CONTEXT* cert = signer.pasCertChain[i].pCert;
    CERT_REVOCATION_PARA para{};
    para.cbSize = sizeof(para);
    para.pIssuerCert = signer.pasCertChain[i + 1].pCert;
    CERT_REVOCATION_STATUS status{};
    status.cbSize = sizeof(status);
    void* context = const_cast<CERT_CONTEXT*>(cert);
    if (CertVerifyRevocation(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, CERT_CONTEXT_REVOCATION_TYPE, 1, &context, 0,
                             &para, &status))
      continue;
    if (static_cast<HRESULT>(status.dwError) == CRYPT_E_REVOKED)
      return base::Fail("the signer's certificate chain holds a revoked certificate");
    if (!namesRevocationSource(cert)) continue;
    return base::Fail("the revocation status of the signer's certificate chain cannot be determined (" +
                      hex32(status.dwError) + ")");
  }
  return {};
}

// The checks on the chain that the provider built for the signer.
base::Status checkSignerChain(HANDLE state, std::string_view trustedRootsPEM, bool systemRoots) {
  CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(state);
  if (provider == nullptr) return base::Fail("the code signature check cannot read the trust provider's chain");
  CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
  if (signer == nullptr || signer->csCertChain == 0 || signer->pasCertChain == nullptr)
    return base::Fail("the code signature's signer has no certificate chain");
  if (signer->dwError != 0 && !revocationUndetermined(signer->dwError)) return base::Fail(chainFailure(signer->dwError));
  for (DWORD i = 0; i < signer->csCertChain; ++i) {
    const CRYPT_PROVIDER_CERT& element = signer->pasCertChain[i];
    if (element.pCert == nullptr) return base::Fail("the signer's certificate chain is incomplete");
    if (element.dwError != 0 && !revocationUndetermined(element.dwError)) return base::Fail(chainFailure(element.dwError));
  }

  const CERT_CONTEXT* root = signer->pasCertChain[signer->csCertChain - 1].pCert;
  bool trusted = false;
  if (systemRoots) {
    trusted = machineTrustsRoot(root);
  } else {
    for (const Der& der : pemCertificates(trustedRootsPEM)) trusted = trusted || sameDer(der, root);
  }
  if (!trusted) return base::Fail("the signer's certificate does not chain to a trusted root");
  if (!allowsCodeSigning(signer->pasCertChain[0].pCert))
    return base::Fail("the signer's certificate is not issued for code signing");
  return checkRevocation(*signer);
}

}  // namespace

base::Status VerifyCodeSignature(const std::string& path, std::string_view trustedRootsPEM, bool systemRoots) {
  if (!systemRoots && pemCertificates(trustedRootsPEM).empty()) return base::Fail("no trusted code-signing roots");
  std::wstring file = win::NativePath(path);
  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &attributes))
    return base::Fail("cannot open the file to check its signature: " + win::ErrorText(GetLastError()));
  if ((attributes.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0)
    return base::Fail("the signed file is not a regular file");

  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof(fileInfo);
  fileInfo.pcwszFilePath = file.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  // Revocation lists and responders are fetched as needed (through the system's proxy
  // settings), the root excepted.
  data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;

  LONG rc = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  base::Status result;
  // An undetermined revocation status is not a refusal by itself: checkSignerChain decides.
  if (rc != ERROR_SUCCESS && !revocationUndetermined(static_cast<DWORD>(rc))) {
    result = base::Fail(trustFailure(rc));
  } else {
    result = checkSignerChain(data.hWVTStateData, trustedRootsPEM, systemRoots);
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  (void)WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return result;
}

}  // namespace platform
