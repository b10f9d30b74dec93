// qz_devbackend: the development backend. Serves the backend contract over HTTPS on
// 127.0.0.1 and records what it receives; `--dump` prints the record. See options.h for
// the command line, verdicts.h for the verdict file and store.h for the record.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <pthread.h>

#include <nlohmann/json.hpp>

#include "qz_build_settings.h"
#include "tools/devbackend/options.h"
#include "tools/devbackend/server.h"
#include "tools/devbackend/store.h"
#include "tools/devbackend/util.h"
#include "tools/devbackend/verdicts.h"

namespace {

using devbackend::Options;

constexpr int kExitRuntime = 1;
constexpr int kExitBadInput = 2;
constexpr size_t kSmallFileCap = 1 << 20;
constexpr size_t kConfigFileCap = 16 << 20;

int fail(int code, const std::string& message) {
  std::cerr << "qz_devbackend: " << message << "\n";
  return code;
}

// Opens the store named by --db with create set to false. A failure to open exits with status 2; a
// failure to build the dump exits with status 1.
int runDump(const Options& options) {
  auto store = devbackend::Store::Open(*options.dbFile, /*create=*/false);
  if (!store) return fail(kExitBadInput, store.error().message());
  auto dump = (*store)->DumpJSON();
  if (!dump) return fail(kExitRuntime, dump.error().message());
  if (options.dumpJSON) {
    // The dump is indented by two spaces, and invalid UTF-8 is replaced instead of throwing
    // (error_handler_t::replace).
    std::cout << dump->dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
  } else {
    std::cout << devbackend::FormatDump(*dump);
  }
  std::cout.flush();
  // The stream is flushed first, so a write error that only shows up on flush still turns into
  // status 1.
  return std::cout ? 0 : kExitRuntime;
}

// The secret file's text without one trailing newline (as the sealing tool reads it).
base::Result<std::string> readSecret(const std::string& path) {
  // The secret file is capped at 4096 bytes.
  auto text = devbackend::ReadFileCapped(path, 4096);
  if (!text) return text;
  // Strips "\n" and then "\r", so both "s\n" and "s\r\n" give "s". Only one line ending is
  // removed, and text that is empty after stripping is refused.
  if (!text->empty() && text->back() == '\n') text->pop_back();
  if (!text->empty() && text->back() == '\r') text->pop_back();
  if (text->empty()) return base::Fail(path + ": the application secret is empty");
  return text;
}

base::Result<std::string> readConfig(const std::optional<std::string>& path) {
  // Without --config, the served configuration is the empty JSON object "{}".
  if (!path) return std::string("{}");
  auto text = devbackend::ReadFileCapped(*path, kConfigFileCap);
  if (!text) return text;
  // Parsing does not throw; invalid text gives a discarded value, which is checked next.
  auto config = nlohmann::ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (config.is_discarded()) return base::Fail(*path + ": not a JSON document");
  if (!config.is_object()) return base::Fail(*path + ": the configuration must be a JSON object");
  // The document is served re-serialized in compact form, not as the file's text. ordered_json
  // keeps the file's key order.
  return config.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Status writePortFile(const std::string& path, int port) {
  // The port goes to a sibling ".tmp" file and is then renamed over the target, so a reader of the
  // port file never sees a half-written number.
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << port << "\n";
    // flush() reports a failed open as well as a failed write, because both leave the stream in a
    // failed state.
    if (!out.flush()) return base::Fail("cannot write " + temp);
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) return base::Fail("cannot write " + path + ": " + ec.message());
  return {};
}

int runServer(const Options& options) {
  devbackend::ServerSettings settings;
  settings.port = options.port;
  settings.verbose = options.verbose;

  auto secret = readSecret(options.secretFile);
  if (!secret) return fail(kExitBadInput, secret.error().message());
  // Requests must present this exact credential as access_token: the build's app ID, a "|", then
  // the secret.
  settings.credential = std::string(build_settings::kAppID) + "|" + *secret;

  auto cert = devbackend::ReadFileCapped(options.certFile, kSmallFileCap);
  if (!cert) return fail(kExitBadInput, cert.error().message());
  auto key = devbackend::ReadFileCapped(options.keyFile, kSmallFileCap);
  if (!key) return fail(kExitBadInput, key.error().message());
  // These are only marker checks on the PEM text. Whether the certificate and key are usable shows
  // up when the TLS daemon starts in Server::Start.
  if (cert->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return fail(kExitBadInput, options.certFile + ": not a PEM certificate");
  }
  if (key->find("PRIVATE KEY-----") == std::string::npos) {
    return fail(kExitBadInput, options.keyFile + ": not a PEM private key");
  }
  settings.certPEM = std::move(*cert);
  settings.keyPEM = std::move(*key);

  auto config = readConfig(options.configFile);
  if (!config) return fail(kExitBadInput, config.error().message());
  settings.configBody = std::move(*config);

  if (options.verdictsFile) {
    auto text = devbackend::ReadFileCapped(*options.verdictsFile, kConfigFileCap);
    if (!text) return fail(kExitBadInput, text.error().message());
    auto verdicts = devbackend::ParseVerdicts(*text);
    if (!verdicts) return fail(kExitBadInput, *options.verdictsFile + ": " + verdicts.error().message());
    settings.verdicts = std::move(*verdicts);
  }

  if (options.filesDir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*options.filesDir, ec)) {
      return fail(kExitBadInput, *options.filesDir + ": not a directory");
    }
    settings.filesDir = options.filesDir;
  }

  if (options.pageDir) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::path(*options.pageDir) / "index.html", ec)) {
      return fail(kExitBadInput, *options.pageDir + ": no index.html in this directory");
    }
    settings.pageDir = options.pageDir;
  }
  if (options.scannerFile) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*options.scannerFile, ec)) {
      return fail(kExitBadInput, *options.scannerFile + ": not a file");
    }
    settings.scannerFile = options.scannerFile;
  }
  settings.loopbackHost = std::string(build_settings::kLoopbackHost);

  // Without --db the store is opened as ":memory:", so the record lives only as long as the
  // process.
  auto store = devbackend::Store::Open(options.dbFile.value_or(":memory:"), /*create=*/true);
  if (!store) return fail(kExitRuntime, store.error().message());
  // The server keeps a raw pointer to the store. Server is declared later in this scope and
  // stopped before returning, so the store outlives every handler call.
  settings.store = store->get();

  // The signals are taken by sigwait below; the server's threads inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // The signals are blocked before Server::Start creates the daemon's threads, so SIGTERM and
  // SIGINT reach only sigwait. SIGPIPE is ignored so that writing to a closed socket fails with an
  // error instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  devbackend::Server server(std::move(settings));
  if (auto started = server.Start(); !started) return fail(kExitRuntime, started.error().message());
  if (options.portFile) {
    if (auto written = writePortFile(*options.portFile, server.Port()); !written) {
      // Stops the already running daemon before returning with status 1.
      server.Stop();
      return fail(kExitRuntime, written.error().message());
    }
  }
  // Printed only after the port file is written, so both announce a port that is already
  // accepting. It is flushed because standard output may be a pipe.
  std::printf("listening on %d\n", server.Port());
  std::fflush(stdout);

  int signal = 0;
  // Blocks until SIGTERM or SIGINT; the server is then stopped and the exit status is 0.
  sigwait(&stopSignals, &signal);
  server.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A parse error exits with status 2. --help is checked before --dump, so it wins when both are
  // given.
  auto options = devbackend::ParseCommandLine(argc, argv);
  if (!options) {
    std::cerr << "qz_devbackend: " << options.error().message() << "\n(see qz_devbackend --help)\n";
    return kExitBadInput;
  }
  if (options->help) {
    std::cout << devbackend::UsageText();
    return 0;
  }
  if (options->dump) return runDump(*options);
  return runServer(*options);
}
