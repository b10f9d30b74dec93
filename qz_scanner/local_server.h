// LocalServer: the HTTPS server on 127.0.0.1 through which the web page talks to the
// scanner. Four endpoints, each matched on its exact path and answering every method:
//
//   /identify  {"Status":"OK","ScannerID":<application id>,"SessionID":<user token>};
//              a form value "wait_time" (decimal) is stored as the page's waiting time
//   /token     {"Status":"OK"} and the form value "token" queued on tokenPostChan;
//              {"Status":"Error"} when it is empty or absent, or when 10 posted tokens
//              already wait unread (nothing is queued then)
//   /status    the controller's status record, indented JSON, fetched through the
//              page-request task: "DOM_MSG_GET_STATUS" on scannerCommChan, the answer
//              from scannerResponseChan
//   /complete  {"Status":"OK"}; once the answer has been written, the page's release
//              of the shutdown wait (unblockServerShutdown)
//
// Every answer has status 200, the page origin as Access-Control-Allow-Origin, the
// no-cache headers and the content type "text/plain; charset=utf-8". Other paths get 404.
// Form values come from the query string and from a URL-encoded or multipart body; the
// body's first value of a name wins over the query's.
//
// Who may talk to it: a request whose Origin header names another origin than the page's
// is refused with 403 and changes nothing (the duplicate-instance check of a second
// instance sends no Origin and is served). A CORS preflight is answered like the
// endpoint's own request plus Access-Control-Allow-Methods/-Headers, and with
// "Access-Control-Allow-Private-Network: true" when it asks for private-network access,
// so that a current browser lets the public page reach the loopback address.
//
// Serving design. libmicrohttpd runs a small pool of polling threads (kPoolThreads), each
// an event loop over many connections; no handler ever blocks one of them:
//   - idle, slow and flooding clients are only sockets in a poll set; each costs a
//     connection slot (kConnectionLimit) and memory (kConnectionMemory) until the
//     inactivity limit (kIdleLimit) closes it;
//   - a request's head (TLS handshake, request line and headers) must be complete within
//     the head limit (kHeadLimit by default) of the connection's start, and a kept
//     connection's next head within kIdleLimit of the previous request's end: the head
//     watch task shuts down the socket of a client that trickles its headers, which the
//     inactivity limit alone never closes;
//   - request bodies are read up to kMaxBody; a larger declared body is refused with
//     413 before it is read, a larger chunked body closes the connection; a request
//     whose body has not arrived within kRequestLimit is dropped;
//   - a /status request is suspended, not blocked: its exchange with the page-request
//     task runs on the status relay task, one exchange at a time, in arrival order, and
//     the relay resumes the connection with the answer. A /status request that has no
//     answer after the status-answer limit (30 s by default) is answered 503 by the
//     deadline task instead of holding its connection for ever; should the controller
//     answer later, that answer is dropped. The relay itself always takes the
//     controller's answer once the controller has taken a message, so the page-request
//     task never waits on an abandoned exchange;
//   - the release after /complete runs on a task of its own (it may report an error,
//     which waits while the report queue is full).
// So a flood of connections cannot delay the page's polls beyond the slots they hold,
// and a stuck controller costs each /status request at most the status-answer limit.
//
// Lifetime: created by the controller's startLocalServer and kept until the process ends;
// the server is never stopped by shutdown(). The process ends right after the controller's
// shutdown, so that last step lets the answers still being served go out first
// (finishServing): the status answer that released the server, and the /complete the page
// sends once it has read it. Destroying the object (tests) stops serving
// and answers any waiting /status request 503. The TLS key pair is unsealed in memory,
// handed to the server, and wiped once the server has loaded it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "qz_scanner/utils/any_value.h"
#include "qz_scanner/utils/channel.h"
#include "qz_scanner/utils/error.h"

namespace qz_scanner {

// The page message of a status poll.
inline constexpr const char* DOM_MSG_GET_STATUS = "DOM_MSG_GET_STATUS";

class LocalServer {
 public:
  using CommChan = utils::Channel<std::string>;
  using ResponseChan = utils::Channel<utils::AnyValue>;

  static constexpr std::chrono::seconds kStatusAnswerLimit{30};
  static constexpr std::chrono::seconds kShutdownWaitLimit{60};
  static constexpr size_t kTokenQueueSize = 10;
  static constexpr size_t kMaxBody = 64 * 1024;
  static constexpr unsigned kPoolThreads = 4;
  static constexpr unsigned kConnectionLimit = 512;
  static constexpr size_t kConnectionMemory = 32 * 1024;
  static constexpr std::chrono::seconds kIdleLimit{10};
  static constexpr std::chrono::seconds kRequestLimit{30};
  static constexpr std::chrono::seconds kHeadLimit{5};
  static constexpr std::chrono::seconds kFinishServingLimit{2};
  static constexpr std::chrono::milliseconds kQuietPeriod{500};

  // `port`: the TCP port on 127.0.0.1 (the configuration's LocalServerPort; 0 lets the
  // system choose, for tests). The channels are the controller's domCmdChan and
  // domResponseChan, both without room; the server shares them for its whole life.
  LocalServer(int64_t port, std::shared_ptr<CommChan> scannerCommChan,
              std::shared_ptr<ResponseChan> scannerResponseChan,
              std::chrono::nanoseconds statusAnswerLimit = kStatusAnswerLimit,
              std::chrono::nanoseconds headLimit = kHeadLimit);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Starts serving. Always succeeds: a failure to serve (port taken, key pair unusable)
  // is logged and reported as "Unable to start the local server: [<why>]" and the run
  // goes on without the server. Call once, on the main task.
  utils::Status init();

  // Waits until the page has released the server (domWaitGroup zero) or `limit` has
  // passed; the server keeps answering afterwards. Main task.
  void shutdown(std::chrono::nanoseconds limit = kShutdownWaitLimit);

  // Returns once no request is in flight and none has begun or ended for `quiet`, or
  // after `limit`; at once when the server never received a request. Main task, as the
  // very last step before the process ends.
  void finishServing(std::chrono::nanoseconds limit = kFinishServingLimit,
                     std::chrono::nanoseconds quiet = kQuietPeriod);

  // The page posted the token: raises domWaitGroup once per run; later calls only log.
  void blockServerShutdown();
  // The page has seen the end: lowers domWaitGroup. At zero the lowering is refused and
  // reported as "Panic: <why>". Called by the page-request task on a complete status and
  // after every /complete answer; safe from any task.
  void unblockServerShutdown();

  // The first token the page posts within `waitSeconds` (one already queued is taken at
  // once, also with 0); empty after the wait. Main task.
  std::string getUserToken(int64_t waitSeconds);

  // The port actually listened on (useful with port 0); 0 when not serving.
  uint16_t boundPort() const;
  // True once init has started serving.
  bool serving() const;

  // The server's state, shared with its helper tasks (local_server.cpp); public only so
  // that the HTTP library's C callbacks can reach it.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qz_scanner
