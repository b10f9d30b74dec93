// The HTTPS server of the development backend (libmicrohttpd, on 127.0.0.1 only).
//
// Routes, matched on the exact path:
//   GET  /malware.qzscannerconfig   the configuration object (query access_token, format)
//   POST /malware.ScanReports       a report (URL-encoded form) or a sample upload (multipart
//                                   with the file part "sample_file"); answers a QZAPIResponse
//   GET  /files/<name>              a file of the --files directory, streamed (plain names only)
//   GET  /<user token>              the scan session object (query access_token, fields, ...)
// With a page folder (--page), the checkpoint page that drives the scanner:
//   GET  /                          the folder's index.html
//   GET  /page/<name>               the folder's other files (plain names only)
//   GET  /checkpoint/session        the page's session: loopback host, loopback server port
//                                   (from the configuration), the user token of the first
//                                   scan session of the verdict file, the scanner's file name
//   GET  /checkpoint/scanner        the scanner binary (--scanner), as a download
// Every route but /files and the page's checks access_token against the build's credential.
//
// Threads: libmicrohttpd's pool runs the handlers concurrently; the scan-state counters and
// the list of hung connections have a lock each, and the store serialises its own writes.
// Start and Stop are called from the main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "qz_scanner/base/error.h"
#include "tools/devbackend/store.h"
#include "tools/devbackend/verdicts.h"

namespace devbackend {

// Caps on what a client may send. A report form is a few kilobytes; a sample is a gzip of a
// file the scanner's configuration limits in size.
inline constexpr size_t kFormBodyCap = 1 << 20;
inline constexpr size_t kFormValueCap = 1 << 20;
inline constexpr size_t kSampleCap = 64u << 20;
inline constexpr size_t kMultipartBodyCap = kSampleCap + (1 << 20);
inline constexpr unsigned kConnectionLimit = 64;
inline constexpr unsigned kConnectionTimeoutSec = 30;
inline constexpr unsigned kThreadPoolSize = 4;

struct ServerSettings {
  int port = 0;  // 0: a free port
  std::string certPEM;
  std::string keyPEM;
  std::string credential;  // the application identifier, "|" and the secret; never printed
  std::string configBody;  // the configuration object as compact JSON
  Verdicts verdicts;
  std::optional<std::string> filesDir;
  std::optional<std::string> pageDir;
  std::optional<std::string> scannerFile;
  std::string loopbackHost;  // the host name the page reaches the scanner's server by
  Store* store = nullptr;  // not owned; outlives the server
  bool verbose = false;
};

class Server {
 public:
  explicit Server(ServerSettings settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  base::Status Start();
  // The bound port; valid after Start succeeded.
  int Port() const;
  // Releases hung connections and stops the daemon; returns once no handler runs.
  void Stop();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace devbackend
