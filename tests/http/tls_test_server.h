// A small HTTPS peer for client tests: listens on 127.0.0.1 on a port the system chooses,
// serves every connection on a task of its own with the given PEM certificate and key,
// reads the request up to its blank line and answers the fixed `response` text, either at
// once or `trickleBytes` bytes every `tricklePeriod` (a backend or proxy that trickles).
// Destroying it stops serving and joins every task.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform_test {

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TLSTestServer {
 public:
  TLSTestServer(const std::string& certPEM, const std::string& keyPEM, std::string response, size_t trickleBytes = 0,
                std::chrono::milliseconds tricklePeriod = std::chrono::milliseconds(0))
      : response_(std::move(response)), trickleBytes_(trickleBytes), tricklePeriod_(tricklePeriod) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || !usePair(certPEM, keyPEM)) return;
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TLSTestServer() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.join();
    if (fd_ >= 0) close(fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  TLSTestServer(const TLSTestServer&) = delete;
  TLSTestServer& operator=(const TLSTestServer&) = delete;

  // 0 when the server could not start.
  uint16_t port() const { return port_; }

 private:
  bool usePair(const std::string& certPEM, const std::string& keyPEM) {
    BIO* certBio = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
    BIO* keyBio = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx_, cert) == 1 &&
              SSL_CTX_use_PrivateKey(ctx_, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    return ok;
  }

  void acceptLoop() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int client = accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      std::lock_guard lock(mu_);
      tasks_.emplace_back([this, client] { serve(client); });
    }
  }

  // Waits for the socket to be readable, a little at a time, so that stopping is noticed.
  bool readable(int fd) {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      int n = poll(&p, 1, 50);
      if (n > 0) return true;
      if (n < 0) return false;
    }
    return false;
  }

  void serve(int client) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, client);
    bool ok = readable(client) && SSL_accept(ssl) == 1;
    std::string request;
    while (ok && request.find("\r\n\r\n") == std::string::npos) {
      char buf[4096];
      if (SSL_pending(ssl) == 0 && !readable(client)) ok = false;
      int n = ok ? SSL_read(ssl, buf, sizeof buf) : 0;
      if (n <= 0) ok = false;
      if (ok) request.append(buf, static_cast<size_t>(n));
    }
    size_t step = trickleBytes_ == 0 ? response_.size() : trickleBytes_;
    for (size_t at = 0; ok && at < response_.size() && !stopping_; at += step) {
      size_t n = std::min(step, response_.size() - at);
      ok = SSL_write(ssl, response_.data() + at, static_cast<int>(n)) == static_cast<int>(n);
      if (trickleBytes_ != 0) sleepUnlessStopping(tricklePeriod_);
    }
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
    close(client);
  }

  void sleepUnlessStopping(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (!stopping_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::string response_;
  size_t trickleBytes_;
  std::chrono::milliseconds tricklePeriod_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> tasks_;
};

}  // namespace platform_test
