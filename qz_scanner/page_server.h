// PageServer: the HTTPS side of the loopback server (local_server.h), apart from what its
// endpoints answer. libmicrohttpd on 127.0.0.1 with the sealed TLS key pair, the limits
// that keep hostile clients from costing more than a connection slot, and the reading of
// each request into a PageRequest (page_request.h: the Origin check, the routes, the
// form values, the CORS headers). What a request the server accepts is answered comes
// from a PageHandler.
//
// Serving design. libmicrohttpd runs a small pool of polling threads (kPoolThreads), each
// an event loop over many connections; no handler ever blocks one of them:
//   - idle, slow and flooding clients are only sockets in a poll set; each costs a
//     connection slot (kConnectionLimit) and memory (kConnectionMemory) until the
//     inactivity limit (kIdleLimit) closes it;
//   - a request's head (TLS handshake, request line and headers) must be complete within
//     the head limit of the connection's start, and a kept connection's next head within
//     kIdleLimit of the previous request's end: the head watch task shuts down the socket
//     of a client that trickles its headers, which the inactivity limit alone never
//     closes;
//   - request bodies are read up to PageRequest::kMaxBody; a larger declared body is
//     refused with 413 before it is read, a larger chunked body closes the connection; a
//     request whose body has not arrived within kRequestLimit is dropped;
//   - a request the handler answers later is suspended, not blocked: the handler gets a
//     PendingAnswer and finishes it from a task of its own, which resumes the connection.
//
// Every answer carries the content type "text/plain; charset=utf-8"; the endpoints' and
// the 503 of a pending one also carry the page's headers (pageAnswerHeaders). Other paths
// get 404.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "qz_scanner/page_request.h"
#include "qz_scanner/base/error.h"

namespace qz_scanner {

// The answer slot of a suspended request. The first finish stores the answer and resumes
// the request; later ones (a deadline, the server's stop, a late controller) do nothing.
// Safe from any task.
class PendingAnswer {
 public:
  virtual ~PendingAnswer() = default;
  // False when the request had its answer already, or its connection is gone.
  virtual bool finish(PageAnswer answer) = 0;
  virtual bool done() const = 0;
};

// What the endpoints answer, as the server asks for it on its polling threads (never
// blocking them).
class PageHandler {
 public:
  virtual ~PageHandler() = default;
  // The answer to an accepted request, its body read; none when it comes later.
  virtual std::optional<PageAnswer> answerNow(const PageRequest& request) = 0;
  // The request answerNow left open, now suspended: `pending` takes its answer.
  virtual void answerLater(const PageRequest& request, std::shared_ptr<PendingAnswer> pending) = 0;
  // A request this handler answered has ended, whether or not the client read the answer.
  virtual void answerEnded(const PageRequest& request) = 0;
};

class PageServer {
 public:
  static constexpr unsigned kPoolThreads = 4;
  static constexpr unsigned kConnectionLimit = 512;
  static constexpr size_t kConnectionMemory = 32 * 1024;
  static constexpr std::chrono::seconds kIdleLimit{10};
  static constexpr std::chrono::seconds kRequestLimit{30};

  // `handler` outlives the server's serving (stop).
  PageServer(PageHandler& handler, std::chrono::nanoseconds headLimit);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Starts serving on 127.0.0.1:`port` (0: the system chooses). The error says why not:
  // "invalid port <n>", the key pair's, or the HTTP library's first message (else "the
  // HTTPS server could not listen on 127.0.0.1:<port>"). The unsealed key pair is wiped
  // once the server has loaded it. Call once.
  base::Status start(int64_t port);
  // Stops serving; no request may be suspended then (the handler finishes them first).
  void stop();

  // The port actually listened on; 0 when not serving.
  uint16_t boundPort() const;
  bool serving() const;

  // Returns once no request is in flight and none has begun or ended for `quiet`, or
  // after `limit`; at once when the server never received a request.
  void finishServing(std::chrono::nanoseconds limit, std::chrono::nanoseconds quiet);

  // The serving state, shared with the HTTP library's C callbacks (page_server.cpp).
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qz_scanner
