// One GET through the program's HTTPS client, as the release build makes its backend requests
// with QZ_BACKEND_CA_FILE=SYSTEM: no roots of its own (the machine's certificate store) and the
// proxy of the user's Internet settings. With --fixed-address, as the duplicate-instance check
// makes its request: to that address, never through a proxy.
//
//   https_probe.exe [--fixed-address 127.0.0.1] URL
//
// Prints "status <code>" and exits 0 when an answer came, else prints the error and exits 1.
#include <cstdio>
#include <string>

#include "qz_scanner/http/http_client.h"

int main(int argc, char** argv) {
  http::HttpOptions options;
  options.connectTimeout = std::chrono::seconds(10);
  options.totalTimeout = std::chrono::seconds(30);
  int next = 1;
  if (argc == 4 && std::string(argv[1]) == "--fixed-address") {
    options.connectAddress = argv[2];
    next = 3;
  }
  if (argc != next + 1) {
    std::fprintf(stderr, "usage: https_probe [--fixed-address ADDRESS] URL\n");
    return 2;
  }
  http::HttpRequest request;
  request.url = argv[next];
  request.description = "the probe";
  auto response = http::Do(request, options);
  if (!response) {
    std::printf("error: %s\n", response.error().message().c_str());
    return 1;
  }
  std::printf("status %ld\n", response->statusCode);
  return 0;
}
