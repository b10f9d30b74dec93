/*
 * Turns qz_devbackend's arguments into Options and supplies the --help text. The certificate, key
 * and secret paths start from build-time macro defaults. Each argument is matched against the
 * known options and takes its value after "=" or from the next argument; a repeated option
 * overwrites the earlier value. Two cross-option rules are checked after the loop. Any error stops
 * parsing and returns one message, which main prints before exiting with status 2.
 */
#include "tools/devbackend/options.h"

#include <charconv>
#include <string_view>
#include <vector>

namespace devbackend {

std::string UsageText() {
  return "usage: qz_devbackend [options]\n"
         "       qz_devbackend --db FILE --dump [--json]\n"
         "\n"
         "The development backend: an HTTPS server on 127.0.0.1 that answers the scanner's\n"
         "configuration, report, sample and scan-session requests and records them in SQLite.\n"
         "\n"
         "  --port N          port to listen on (0 picks a free one; default 8443); prints\n"
         "                    \"listening on PORT\" on standard output once ready\n"
         "  --port-file FILE  also write the port to FILE\n"
         "  --cert FILE       PEM certificate (default: the build tree's dev/backend.crt)\n"
         "  --key FILE        PEM private key (default: the build tree's dev/backend.key)\n"
         "  --secret-file F   the application secret (default: the build tree's dev/app_secret.txt)\n"
         "  --config FILE     JSON configuration object served on /malware.qzscannerconfig\n"
         "                    (default: {})\n"
         "  --verdicts FILE   JSON verdict file: classification rules, scan sessions, faults\n"
         "  --files DIR       directory served on /files/<name>\n"
         "  --page DIR        the checkpoint page: DIR/index.html on /, DIR's other files on\n"
         "                    /page/<name>, and the page's session on /checkpoint/session (the\n"
         "                    loopback host and port, the first scan session's user token)\n"
         "  --scanner FILE    the scanner binary the page offers on /checkpoint/scanner\n"
         "  --db FILE         SQLite database of received requests (default: kept in memory)\n"
         "  --verbose         one line per request on standard error (no credentials)\n"
         "  --dump            print the database given by --db and exit\n"
         "  --json            with --dump: print it as one JSON document\n"
         "  --help            this text\n"
         "\n"
         "Exit status: 0 after SIGTERM/SIGINT or a dump, 1 on a runtime failure, 2 for a bad\n"
         "command line or a bad file.\n";
}

base::Result<Options> ParseCommandLine(int argc, char** argv) {
  Options options;
  options.certFile = QZ_DEVBACKEND_CERT_FILE;
  options.keyFile = QZ_DEVBACKEND_KEY_FILE;
  options.secretFile = QZ_DEVBACKEND_SECRET_FILE;

  // Skips argv[0], the program name.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::optional<std::string_view> inlineValue;
    // Only arguments starting with "--" are split, at their first "=". So "--port=0" gives
    // "--port" with value "0", while "-h=x" stays whole and is reported as unknown.
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      inlineValue = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    // A flag refuses any inline value, even an empty one: "--dump=" gives "--dump takes no value".
    auto flag = [&](bool& target) -> base::Status {
      if (inlineValue) return base::Fail(std::string(arg) + " takes no value");
      target = true;
      return {};
    };
    // Without an inline value, the next argument is consumed by advancing i whatever it looks
    // like. So "--db --dump" makes "--dump" the database path.
    auto value = [&]() -> base::Result<std::string> {
      if (inlineValue) return std::string(*inlineValue);
      if (i + 1 >= args.size()) return base::Fail(std::string(arg) + " needs a value");
      return std::string(args[++i]);
    };
    base::Status ok;
    if (arg == "--help" || arg == "-h") {
      ok = flag(options.help);
    } else if (arg == "--dump") {
      ok = flag(options.dump);
    } else if (arg == "--json") {
      ok = flag(options.dumpJSON);
    } else if (arg == "--verbose") {
      ok = flag(options.verbose);
    } else if (arg == "--port") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      int port = -1;
      // from_chars accepts no leading "+" or space, and the end check rejects trailing text.
      // "8443x" and "+80" fail here; "-1" parses but falls outside 0-65535.
      auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), port);
      if (ec != std::errc() || end != text->data() + text->size() || port < 0 || port > 65535) {
        return base::Fail("--port: not a port number (0-65535): " + *text);
      }
      options.port = port;
    } else {
      // For a known option exactly one of these two pointers gets set. Every option in this branch
      // takes a path.
      std::optional<std::string>* optionalTarget = nullptr;
      std::string* target = nullptr;
      if (arg == "--port-file") optionalTarget = &options.portFile;
      else if (arg == "--cert") target = &options.certFile;
      else if (arg == "--key") target = &options.keyFile;
      else if (arg == "--secret-file") target = &options.secretFile;
      else if (arg == "--config") optionalTarget = &options.configFile;
      else if (arg == "--verdicts") optionalTarget = &options.verdictsFile;
      else if (arg == "--files") optionalTarget = &options.filesDir;
      else if (arg == "--page") optionalTarget = &options.pageDir;
      else if (arg == "--scanner") optionalTarget = &options.scannerFile;
      else if (arg == "--db") optionalTarget = &options.dbFile;
      else return base::Fail("unknown option: " + std::string(arg));
      auto text = value();
      if (!text) return std::unexpected(text.error());
      // Empty values are refused, whether given as "--cert=" or as an empty next argument.
      if (text->empty()) return base::Fail(std::string(arg) + ": empty value");
      if (target) *target = *text;
      else *optionalTarget = *text;
    }
    if (!ok) return std::unexpected(ok.error());
  }
  // The cross-option rules: --json only makes sense with --dump, and a dump needs a database file.
  if (options.dumpJSON && !options.dump) return base::Fail("--json goes with --dump");
  if (options.dump && !options.dbFile) return base::Fail("--dump needs --db FILE");
  return options;
}

}  // namespace devbackend
