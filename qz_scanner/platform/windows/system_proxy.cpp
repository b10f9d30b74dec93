#include "qz_scanner/platform/system_proxy.h"

#include <windows.h>
#include <winhttp.h>

#include <cwctype>
#include <map>
#include <string_view>
#include <vector>

#include "qz_scanner/base/mutex.h"
#include "qz_scanner/base/no_destructor.h"
#include "qz_scanner/platform/windows/win_text.h"

namespace platform {

namespace {

// winhttp.dll is not a KnownDLL: it is loaded from the system folder only, never from
// beside the program, and only when a request asks for the proxy.
struct WinHttp {
  decltype(&WinHttpGetIEProxyConfigForCurrentUser) getIEConfig = nullptr;
  decltype(&WinHttpOpen) open = nullptr;
  decltype(&WinHttpGetProxyForUrl) getProxyForUrl = nullptr;
  HINTERNET session = nullptr;  // for the auto-configuration script; kept for the run

  static const WinHttp& Get() {
    static const WinHttp* api = [] {
      auto* w = new WinHttp;
      HMODULE dll = LoadLibraryExW(L"winhttp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (dll == nullptr) return w;
      w->getIEConfig = reinterpret_cast<decltype(getIEConfig)>(
          reinterpret_cast<void*>(GetProcAddress(dll, "WinHttpGetIEProxyConfigForCurrentUser")));
      w->open = reinterpret_cast<decltype(open)>(reinterpret_cast<void*>(GetProcAddress(dll, "WinHttpOpen")));
      w->getProxyForUrl = reinterpret_cast<decltype(getProxyForUrl)>(
          reinterpret_cast<void*>(GetProcAddress(dll, "WinHttpGetProxyForUrl")));
      if (w->open != nullptr) {
        w->session = w->open(L"qz_scanner", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0);
      }
      return w;
    }();
    return *api;
  }
};

// Takes a string WinHTTP allocated: its text, and the memory freed.
std::wstring take(LPWSTR text) {
  if (text == nullptr) return {};
  std::wstring out(text);
  GlobalFree(text);
  return out;
}

std::wstring lower(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) c = static_cast<wchar_t>(std::towlower(c));
  return out;
}

// The entries of a list separated by ';' or white space.
std::vector<std::wstring> entries(std::wstring_view list) {
  std::vector<std::wstring> out;
  std::wstring current;
  for (wchar_t c : list) {
    if (c == L';' || std::iswspace(c)) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// `pattern` with '*' for any run of characters, letter case ignored.
bool wildcardMatch(std::wstring_view pattern, std::wstring_view text) {
  size_t p = 0, t = 0, star = std::wstring_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == text[t] || pattern[p] == L'?')) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      mark = t;
    } else if (star != std::wstring_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

// The host of an https URL, in lower case ("" when it has none).
std::wstring hostOf(std::wstring_view url) {
  size_t start = url.find(L"://");
  start = start == std::wstring_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of(L"/?#", start);
  std::wstring_view authority = url.substr(start, end == std::wstring_view::npos ? url.npos : end - start);
  if (size_t at = authority.rfind(L'@'); at != std::wstring_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == L'[') {
    size_t close = authority.find(L']');
    return lower(authority.substr(0, close == std::wstring_view::npos ? authority.npos : close + 1));
  }
  return lower(authority.substr(0, authority.find(L':')));
}

bool bypassed(std::wstring_view bypassList, const std::wstring& host) {
  for (const auto& entry : entries(bypassList)) {
    std::wstring pattern = lower(entry);
    if (pattern == L"<local>") {
      if (host.find(L'.') == std::wstring::npos) return true;
      continue;
    }
    // An entry may name a scheme ("https://*.example") or a port; the host part decides.
    if (size_t scheme = pattern.find(L"://"); scheme != std::wstring::npos) pattern.erase(0, scheme + 3);
    if (pattern.empty()) continue;
    if (pattern.front() != L'[') pattern = pattern.substr(0, pattern.find(L':'));
    if (wildcardMatch(pattern, host)) return true;
  }
  return false;
}

// The proxy for https out of a proxy list: "host:port" for every scheme, or
// "http=a:80;https=b:443" by scheme. "" when the list names none for https.
std::string proxyForHTTPS(std::wstring_view list) {
  std::wstring any;
  for (const auto& entry : entries(list)) {
    size_t equals = entry.find(L'=');
    if (equals == std::wstring::npos) {
      if (any.empty()) any = entry;
      continue;
    }
    if (lower(std::wstring_view(entry).substr(0, equals)) == L"https") {
      any = entry.substr(equals + 1);
      break;
    }
  }
  if (any.empty()) return {};
  std::string proxy = win::Narrow(any);
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

std::optional<std::string> lookUp(const std::wstring& url) {
  const WinHttp& api = WinHttp::Get();
  if (api.getIEConfig == nullptr) return std::nullopt;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!api.getIEConfig(&ie)) return std::nullopt;
  const std::wstring autoConfigURL = take(ie.lpszAutoConfigUrl);
  const std::wstring proxyList = take(ie.lpszProxy);
  const std::wstring bypassList = take(ie.lpszProxyBypass);

  // An auto-configuration script, named or found on the network, decides first.
  if ((ie.fAutoDetect || !autoConfigURL.empty()) && api.getProxyForUrl != nullptr && api.session != nullptr) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (!autoConfigURL.empty()) {
      options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = autoConfigURL.c_str();
    } else {
      options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    if (api.getProxyForUrl(api.session, url.c_str(), &options, &info)) {
      const std::wstring named = take(info.lpszProxy);
      take(info.lpszProxyBypass);
      if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || named.empty()) return std::string();
      // The script's first choice ("DIRECT" arrives as no proxy).
      auto choices = entries(named);
      return choices.empty() ? std::string() : proxyForHTTPS(choices.front());
    }
    // No script could be had: the settings below still count.
  }
  if (proxyList.empty()) return std::nullopt;
  if (bypassed(bypassList, hostOf(url))) return std::string();
  return proxyForHTTPS(proxyList);
}

// The proxies looked up so far, by host.
struct KnownProxies {
  base::Mutex mu;
  std::map<std::wstring, std::optional<std::string>> byHost GUARDED_BY(mu);
};

}  // namespace

std::optional<std::string> SystemProxyFor(const std::string& url) {
  static base::NoDestructor<KnownProxies> known;  // never destroyed: requests may run during exit
  const std::wstring wideURL = win::Wide(url);
  const std::wstring host = hostOf(wideURL);
  {
    base::MutexLock lock(known->mu);
    if (auto it = known->byHost.find(host); it != known->byHost.end()) return it->second;
  }
  auto proxy = lookUp(wideURL);
  base::MutexLock lock(known->mu);
  known->byHost.emplace(host, proxy);
  return proxy;
}

}  // namespace platform
