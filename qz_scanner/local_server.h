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
// is refused with 403 and changes nothing; so is one to /token, /status or /complete that
// names no origin (a browser sends none with a plain GET of an image or a link). /identify
// serves a request without an Origin: the duplicate-instance check of a second instance
// sends none. A CORS preflight is answered like the
// endpoint's own request plus Access-Control-Allow-Methods/-Headers, and with
// "Access-Control-Allow-Private-Network: true" when it asks for private-network access,
// so that a current browser lets the public page reach the loopback address.
//
// Two halves. The HTTPS side (page_server.h: libmicrohttpd, TLS, the limits, the reading
// of requests with the Origin check and CORS) serves; this side answers: the four
// endpoints, the token queue, the release counter and the status relay.
//   - a /status request is suspended, not blocked: its exchange with the page-request
//     task runs on the status relay task, one exchange at a time, in arrival order, and
//     the relay finishes the request with the answer. A /status request that has no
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
// sends once it has read it. Destroying the object (tests) answers any waiting /status
// request 503 and stops serving.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qz_scanner/api/api_data.h"
#include "qz_scanner/page_request.h"
#include "qz_scanner/utils/channel.h"
#include "qz_scanner/utils/record.h"

namespace qz_scanner {

// The page message of a status poll.
inline constexpr const char* DOM_MSG_GET_STATUS = "DOM_MSG_GET_STATUS";

struct ScannerStatusTypeTag {
  static constexpr std::string_view kTypeName = "qz_scanner.ScannerStatusType";
};
using ScannerStatusType = utils::NamedText<ScannerStatusTypeTag>;

// The answer to a status poll of the page, as the page-request task hands it to the relay.
struct DOMStatus {
  std::string Status = "OK";
  ScannerStatusType ScannerStatus;
  std::vector<api::DOMReport> Results;  // every scanner's results; null when none

  static constexpr std::string_view kTypeName = "qz_scanner.DOMStatus";
  static constexpr auto kFields = std::make_tuple(utils::Field("Status", &DOMStatus::Status),
                                                  utils::Field("ScannerStatus", &DOMStatus::ScannerStatus),
                                                  utils::Field("Results", &DOMStatus::Results));
};

class PageServer;

class LocalServer {
 public:
  using CommChan = utils::Channel<std::string>;
  using ResponseChan = utils::Channel<DOMStatus>;

  static constexpr std::chrono::seconds kStatusAnswerLimit{30};
  static constexpr std::chrono::seconds kShutdownWaitLimit{60};
  static constexpr size_t kTokenQueueSize = 10;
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

  // Starts serving. A failure to serve (port taken, key pair unusable) is logged and
  // reported as "Unable to start the local server: [<why>]" and the run goes on without
  // the server. Call once, on the main task.
  void init();

  // Waits until the page has released the server (domWaitGroup zero) or `limit` has
  // passed; the server keeps answering afterwards. True when the page released it in time.
  // Main task.
  bool shutdown(std::chrono::nanoseconds limit = kShutdownWaitLimit);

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

 private:
  // The endpoints' state, shared with the helper tasks (local_server.cpp).
  struct State;
  std::shared_ptr<State> state_;     // outlives server_, which answers through it
  std::unique_ptr<PageServer> server_;
};

// The endpoints' answers to an accepted request. /identify stores a decimal "wait_time"
// as the page's waiting time in the run statistics; /token queues a non-empty "token" on
// `tokenPostChan` unless it is full ("Error" then, as for an empty or absent token).
PageAnswer answerIdentify(const PageRequest& request);
PageAnswer answerToken(const PageRequest& request, utils::Channel<std::string>& tokenPostChan);
PageAnswer answerComplete();

}  // namespace qz_scanner
