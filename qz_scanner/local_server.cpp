#include "qz_scanner/local_server.h"

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "qz_build_settings.h"
#include "qz_scanner/api/api.h"
#include "qz_scanner/page_request.h"
#include "qz_scanner/config/user_token.h"
#include "qz_scanner/platform/loopback_address.h"
#include "qz_scanner/platform/socket_shutdown.h"
#include "qz_scanner/secrets/sealed_values.h"
#include "qz_scanner/secrets/secrets.h"
#include "qz_scanner/stats/stats.h"
#include "qz_scanner/utils/json.h"
#include "qz_scanner/utils/record.h"
#include "qz_scanner/utils/utils.h"
#include "qz_scanner/utils/utils_debug.h"
#include "qz_scanner/utils/wait_group.h"

namespace qz_scanner {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kContentType = "text/plain; charset=utf-8";
constexpr std::string_view kUnderflow =
    "Panic: release counter underflow: the server was released more often than it was blocked";

using Answer = PageAnswer;

Answer unavailable() { return {MHD_HTTP_SERVICE_UNAVAILABLE, {}}; }

// A /status request whose connection is suspended until its answer is there. Whoever
// answers first (the status relay, the deadline task, the server's stop) takes `mu`,
// stores the answer and resumes the connection; later attempts find `done` and do
// nothing. `done` is set only after the connection was resumed, so a reader that sees
// it set (without the lock) knows the connection is no longer suspended.
struct StatusWait {
  std::mutex mu;
  MHD_Connection* connection = nullptr;  // suspended while !done
  Answer answer;
  Clock::time_point deadline;
  std::atomic<bool> done{false};
};

// One request, from its headers to the end of its answer (MHD's request context).
// Created when the request line has arrived (with the target as sent), read further once
// the headers are there.
struct Request {
  explicit Request(std::string target) : target(std::move(target)) {}

  std::string target;
  std::optional<PageRequest> page;  // from the headers on
  bool bodyDone = false;
  Clock::time_point started;
  std::shared_ptr<StatusWait> wait;
  bool answered = false;  // the endpoint's own answer was queued

  PageRoute route() const { return page ? page->route() : PageRoute::kNotFound; }
};

// Overwrites the unsealed TLS material once the server no longer needs it.
void wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
  secret.shrink_to_fit();
}

// The request's headers as MHD has them (names matched without regard to letter case).
HeaderLookup headersOf(MHD_Connection* connection) {
  return [connection](std::string_view name) -> std::optional<std::string_view> {
    const std::string key(name);
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
  };
}

}  // namespace

struct LocalServer::State {
  State(int64_t port, std::shared_ptr<CommChan> comm, std::shared_ptr<ResponseChan> response,
        std::chrono::nanoseconds statusLimit, std::chrono::nanoseconds headLimit)
      : port(port),
        scannerCommChan(std::move(comm)),
        scannerResponseChan(std::move(response)),
        statusAnswerLimit(statusLimit),
        headLimit(std::chrono::duration_cast<Clock::duration>(headLimit)) {}

  // ---- the server's fields ----
  const int64_t port;
  const std::shared_ptr<CommChan> scannerCommChan;
  const std::shared_ptr<ResponseChan> scannerResponseChan;
  utils::Channel<std::string> tokenPostChan{kTokenQueueSize};
  utils::WaitGroup domWaitGroup;
  std::once_flag incrementOnce;
  std::mutex releaseMu;  // makes "look at domWaitGroup, then lower it" one step
  const std::chrono::nanoseconds statusAnswerLimit;
  const Clock::duration headLimit;

  MHD_Daemon* daemon = nullptr;  // set by init, cleared by stop (main task)
  std::atomic<uint16_t> boundPort{0};
  bool initialised = false;

  // MHD's own messages are kept only while the daemon starts: they explain a failure to
  // serve. Later ones are dropped, so nothing a client sent can reach a log line.
  std::mutex startLogMu;
  bool capturingStartLog = false;
  std::string startLog;

  // ---- requests in flight, guarded by servingMu ----
  std::mutex servingMu;
  std::condition_variable servingChanged;
  int64_t requestsInFlight = 0;
  bool everServed = false;
  Clock::time_point lastActivity;  // a request began or ended
  void requestBegan();
  void requestEnded();

  // ---- the helper tasks, guarded by tasksMu ----
  std::mutex tasksMu;
  std::condition_variable relayWake, deadlineWake, releaseWake;
  bool stopping = false;
  std::deque<std::shared_ptr<StatusWait>> relayQueue;     // waiting for their exchange
  std::deque<std::shared_ptr<StatusWait>> deadlineQueue;  // every unfinished wait, by deadline
  uint64_t pendingReleases = 0;                           // /complete answers not yet released
  std::thread deadlineTask;                               // joined by stop

  // ---- the heads being read, guarded by headsMu ----
  // Every open connection, with the time by which its next request's head must be
  // complete (none while a request of it is being handled). Entries come and go with
  // MHD's connection notifications; a connection's socket stays open while it is here.
  struct HeadWatch {
    intptr_t socket = 0;
    Clock::time_point deadline = Clock::time_point::max();
    bool shut = false;
  };
  std::mutex headsMu;
  std::condition_variable headsWake;
  std::map<MHD_Connection*, HeadWatch> heads;
  bool headsStopping = false;
  std::thread headWatchTask;  // joined by stop
  void connectionStarted(MHD_Connection* connection);
  void connectionClosed(MHD_Connection* connection);
  void headArrived(MHD_Connection* connection);
  void requestFinished(MHD_Connection* connection);
  void headWatchLoop();

  // ---- start and stop ----
  void start();
  void stop();
  void startHelperTasks(const std::shared_ptr<State>& self);

  // ---- requests ----
  MHD_Result onRequest(MHD_Connection* connection, const char* url, const char* uploadData, size_t* uploadDataSize,
                       void** reqCls);
  MHD_Result beginRequest(MHD_Connection* connection, Request& req);
  MHD_Result answerRequest(MHD_Connection* connection, Request& req);

  Answer httpCallbackIdentify(const Request& req);
  Answer httpCallbackToken(const Request& req);
  Answer httpCallbackComplete();
  // /status: suspends the connection and hands it to the relay; the answer comes back
  // through the wait.
  void httpCallbackStatus(MHD_Connection* connection, Request& req);

  void setResponseHeaders(MHD_Response* response, MHD_Connection* connection) const;
  MHD_Result queue(MHD_Connection* connection, const Answer& answer);

  // ---- status exchanges ----
  void enqueueStatus(const std::shared_ptr<StatusWait>& wait);
  void relayLoop();
  void deadlineLoop();
  void releaseLoop();
  Answer exchangeStatus();
  static void finish(StatusWait& wait, Answer answer);

  // ---- the release counter ----
  void blockServerShutdown();
  void unblockServerShutdown();
  void queueRelease();
};

// ---------------------------------------------------------------------------
// MHD callbacks

namespace {

// The request line has arrived: the request's context starts with the target as sent
// (MHD hands the access handler only the decoded path, without the query).
void* onRequestLineThunk(void* cls, const char* uri, MHD_Connection*) {
  static_cast<LocalServer::State*>(cls)->requestBegan();
  return new Request(uri != nullptr ? uri : "");
}

// Every method takes the same path: nothing distinguishes GET, POST or OPTIONS.
MHD_Result onRequestThunk(void* cls, MHD_Connection* connection, const char* url, const char* /*method*/,
                          const char* /*version*/, const char* uploadData, size_t* uploadDataSize, void** reqCls) {
  return static_cast<LocalServer::State*>(cls)->onRequest(connection, url, uploadData, uploadDataSize, reqCls);
}

void onCompletedThunk(void* cls, MHD_Connection* connection, void** reqCls, MHD_RequestTerminationCode) {
  auto* req = static_cast<Request*>(*reqCls);
  if (req == nullptr) return;
  static_cast<LocalServer::State*>(cls)->requestFinished(connection);
  *reqCls = nullptr;
  if (req->wait) {
    // Never happens while the server runs (a suspended connection is not closed), but a
    // closed connection must not be resumed by a late answer.
    std::lock_guard lock(req->wait->mu);
    req->wait->done = true;
  }
  auto* state = static_cast<LocalServer::State*>(cls);
  // The release follows the /complete answer, whether or not the page read it.
  if (req->route() == PageRoute::kComplete && req->answered) state->queueRelease();
  delete req;
  state->requestEnded();
}

void onConnectionThunk(void* cls, MHD_Connection* connection, void** /*socketContext*/,
                       MHD_ConnectionNotificationCode code) {
  auto* state = static_cast<LocalServer::State*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    state->connectionStarted(connection);
  } else {
    state->connectionClosed(connection);
  }
}

void onMHDLog(void* cls, const char* format, va_list args) {
  auto* state = static_cast<LocalServer::State*>(cls);
  std::lock_guard lock(state->startLogMu);
  if (!state->capturingStartLog || !state->startLog.empty()) return;
  char text[512];
  std::vsnprintf(text, sizeof(text), format, args);
  std::string_view message(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.remove_suffix(1);
  state->startLog = message;
}

}  // namespace

MHD_Result LocalServer::State::onRequest(MHD_Connection* connection, const char* /*url*/, const char* uploadData,
                                         size_t* uploadDataSize, void** reqCls) {
  // Every request has its context from its request line (onRequestLineThunk).
  if (*reqCls == nullptr) return MHD_NO;
  auto& req = *static_cast<Request*>(*reqCls);
  if (!req.page) return beginRequest(connection, req);
  if (*uploadDataSize != 0) {
    // A chunked body may grow past the cap; a slow one past the time limit. Either way
    // the connection is closed without an answer.
    if (!req.page->addBody({uploadData, *uploadDataSize}) || Clock::now() - req.started > kRequestLimit) return MHD_NO;
    *uploadDataSize = 0;
    return MHD_YES;
  }
  if (!req.bodyDone) {
    req.bodyDone = true;
    req.page->finishBody();
  }
  return answerRequest(connection, req);
}

MHD_Result LocalServer::State::beginRequest(MHD_Connection* connection, Request& req) {
  headArrived(connection);
  req.started = Clock::now();
  req.page.emplace(req.target, headersOf(connection));
  req.target.clear();
  req.target.shrink_to_fit();
  // A refusal is queued before a byte of the body is read; MHD then drops the rest.
  if (const auto& refusal = req.page->refusal()) return queue(connection, *refusal);
  return MHD_YES;
}

MHD_Result LocalServer::State::answerRequest(MHD_Connection* connection, Request& req) {
  switch (req.route()) {
    case PageRoute::kIdentify:
      req.answered = true;
      return queue(connection, httpCallbackIdentify(req));
    case PageRoute::kToken:
      req.answered = true;
      return queue(connection, httpCallbackToken(req));
    case PageRoute::kComplete:
      req.answered = true;
      return queue(connection, httpCallbackComplete());
    case PageRoute::kStatus:
      if (!req.wait) {
        httpCallbackStatus(connection, req);
        return MHD_YES;
      } else {
        // Resumed: the wait holds the answer.
        Answer answer;
        {
          std::lock_guard lock(req.wait->mu);
          answer = req.wait->done ? std::move(req.wait->answer) : unavailable();
        }
        req.answered = true;
        return queue(connection, answer);
      }
    case PageRoute::kNotFound:
      break;
  }
  return queue(connection, {MHD_HTTP_NOT_FOUND, "404 page not found\n", false});
}

// ---------------------------------------------------------------------------
// Endpoints

Answer LocalServer::State::httpCallbackIdentify(const Request& req) { return answerIdentify(*req.page); }

Answer LocalServer::State::httpCallbackToken(const Request& req) { return answerToken(*req.page, tokenPostChan); }

Answer LocalServer::State::httpCallbackComplete() {
  utils::LogMsg("Checkpoint wants to end the communication");
  return answerComplete();
}

void LocalServer::State::httpCallbackStatus(MHD_Connection* connection, Request& req) {
  auto wait = std::make_shared<StatusWait>();
  wait->connection = connection;
  wait->deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(statusAnswerLimit);
  req.wait = wait;
  // Suspended before anyone can see the wait, so no resume can come first.
  MHD_suspend_connection(connection);
  enqueueStatus(wait);
}

void LocalServer::State::setResponseHeaders(MHD_Response* response, MHD_Connection* connection) const {
  for (const auto& [name, value] : pageAnswerHeaders(headersOf(connection)))
    MHD_add_response_header(response, name.c_str(), value.c_str());
}

MHD_Result LocalServer::State::queue(MHD_Connection* connection, const Answer& answer) {
  MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()),
                                                           MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  if (answer.pageHeaders) setResponseHeaders(response, connection);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kContentType);
  MHD_Result queued = MHD_queue_response(connection, answer.status, response);
  MHD_destroy_response(response);
  return queued;
}

// ---------------------------------------------------------------------------
// Status exchanges with the page-request task

void LocalServer::State::enqueueStatus(const std::shared_ptr<StatusWait>& wait) {
  {
    std::lock_guard lock(tasksMu);
    if (!stopping) {
      relayQueue.push_back(wait);
      deadlineQueue.push_back(wait);
      relayWake.notify_one();
      deadlineWake.notify_one();
      return;
    }
  }
  finish(*wait, unavailable());
}

void LocalServer::State::finish(StatusWait& wait, Answer answer) {
  std::lock_guard lock(wait.mu);
  if (wait.done) return;
  wait.answer = std::move(answer);
  MHD_resume_connection(wait.connection);
  wait.done = true;
}

Answer LocalServer::State::exchangeStatus() {
  if (!scannerCommChan->Send(DOM_MSG_GET_STATUS)) return unavailable();
  // Once the controller has taken the message it answers: always take that answer, or
  // the page-request task would wait on it for ever.
  auto value = scannerResponseChan->Recv();
  if (!value) return unavailable();
  auto body = utils::ToJSONIndent(*value, "", "  ");
  if (!body) {
    utils::LogError("Unable to encode the status answer: ", body.error().message());
    return {MHD_HTTP_INTERNAL_SERVER_ERROR, {}};
  }
  return {MHD_HTTP_OK, std::move(*body)};
}

void LocalServer::State::relayLoop() {
  for (;;) {
    std::shared_ptr<StatusWait> wait;
    {
      std::unique_lock lock(tasksMu);
      relayWake.wait(lock, [&] { return stopping || !relayQueue.empty(); });
      if (stopping) return;
      wait = std::move(relayQueue.front());
      relayQueue.pop_front();
    }
    if (wait->done) continue;  // gave up before its turn: no exchange for it
    finish(*wait, exchangeStatus());
  }
}

void LocalServer::State::deadlineLoop() {
  std::unique_lock lock(tasksMu);
  while (!stopping) {
    while (!deadlineQueue.empty() && deadlineQueue.front()->done) deadlineQueue.pop_front();
    if (deadlineQueue.empty()) {
      deadlineWake.wait(lock);
      continue;
    }
    // Every wait has the same limit, so the queue is in deadline order.
    auto due = deadlineQueue.front()->deadline;
    if (Clock::now() < due) {
      deadlineWake.wait_until(lock, due);
      continue;
    }
    auto wait = std::move(deadlineQueue.front());
    deadlineQueue.pop_front();
    lock.unlock();
    finish(*wait, unavailable());
    lock.lock();
  }
}

void LocalServer::State::releaseLoop() {
  std::unique_lock lock(tasksMu);
  for (;;) {
    releaseWake.wait(lock, [&] { return stopping || pendingReleases > 0; });
    if (pendingReleases == 0) return;
    --pendingReleases;
    lock.unlock();
    unblockServerShutdown();
    lock.lock();
  }
}

void LocalServer::State::queueRelease() {
  std::lock_guard lock(tasksMu);
  ++pendingReleases;
  releaseWake.notify_one();
}

// ---------------------------------------------------------------------------
// Start and stop

void LocalServer::State::startHelperTasks(const std::shared_ptr<State>& self) {
  // The relay and the release task may wait on the controller or the report queue for
  // as long as those take; they hold the state alive and are never joined.
  std::thread([self] { self->relayLoop(); }).detach();
  std::thread([self] { self->releaseLoop(); }).detach();
  // The deadline and head watch tasks only ever wait on this state's own locks; stop
  // joins them.
  deadlineTask = std::thread([this] { deadlineLoop(); });
  headWatchTask = std::thread([this] { headWatchLoop(); });
}

void LocalServer::State::start() {
  if (port < 0 || port > 65535) {
    api::ReportError(utils::Error::Wrap("Unable to start the local server: ",
                                        utils::Error("invalid port " + std::to_string(port))));
    return;
  }
  auto sealedCert = secrets::Unseal(secrets::sealed::kTLSCert);
  auto sealedKey = secrets::Unseal(secrets::sealed::kTLSKey);
  if (!sealedCert || !sealedKey) {
    if (sealedCert) wipe(*sealedCert);
    if (sealedKey) wipe(*sealedKey);
    api::ReportError(utils::Error::Wrap("Unable to start the local server: ",
                                        sealedCert ? sealedKey.error() : sealedCert.error()));
    return;
  }
  std::string cert = std::move(*sealedCert);
  std::string key = std::move(*sealedKey);
  platform::SocketAddress address = platform::LoopbackIPv4Address(static_cast<uint16_t>(port));
  {
    std::lock_guard lock(startLogMu);
    capturingStartLog = true;
    startLog.clear();
  }
  unsigned flags = MHD_USE_TLS | MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  daemon = MHD_start_daemon(
      flags, static_cast<uint16_t>(port), nullptr, nullptr, &onRequestThunk, this,
      MHD_OPTION_EXTERNAL_LOGGER, &onMHDLog, this,
      MHD_OPTION_SOCK_ADDR, static_cast<sockaddr*>(address.data()),
      MHD_OPTION_HTTPS_MEM_CERT, cert.c_str(),
      MHD_OPTION_HTTPS_MEM_KEY, key.c_str(),
      MHD_OPTION_THREAD_POOL_SIZE, kPoolThreads,
      MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
      // Every client comes from 127.0.0.1, so the per-address limit is the overall one.
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, kConnectionLimit,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(kIdleLimit.count()),
      MHD_OPTION_NOTIFY_COMPLETED, &onCompletedThunk, this,
      MHD_OPTION_URI_LOG_CALLBACK, &onRequestLineThunk, this,
      MHD_OPTION_NOTIFY_CONNECTION, &onConnectionThunk, this,
      MHD_OPTION_END);
  // The TLS library has parsed the key pair into its own credentials while the daemon
  // started (its worker threads share those); the PEM texts are no longer read.
  wipe(cert);
  wipe(key);
  std::string why;
  {
    std::lock_guard lock(startLogMu);
    capturingStartLog = false;
    why = std::move(startLog);
  }
  if (daemon == nullptr) {
    if (why.empty()) why = "the HTTPS server could not listen on 127.0.0.1:" + std::to_string(port);
    api::ReportError(utils::Error::Wrap("Unable to start the local server: ", utils::Error(why)));
    return;
  }
  if (const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT); info != nullptr)
    boundPort = info->port;
}

void LocalServer::State::stop() {
  std::deque<std::shared_ptr<StatusWait>> waiting;
  {
    std::lock_guard lock(tasksMu);
    stopping = true;
    // Every unfinished wait is here, also the one the relay may be working on.
    waiting.swap(deadlineQueue);
    relayQueue.clear();
    relayWake.notify_all();
    deadlineWake.notify_all();
    releaseWake.notify_all();
  }
  if (deadlineTask.joinable()) deadlineTask.join();
  {
    std::lock_guard lock(headsMu);
    headsStopping = true;
    headsWake.notify_all();
  }
  if (headWatchTask.joinable()) headWatchTask.join();
  // No connection may stay suspended when the daemon stops.
  for (auto& wait : waiting) finish(*wait, unavailable());
  if (daemon != nullptr) {
    MHD_stop_daemon(daemon);
    daemon = nullptr;
  }
  boundPort = 0;
}

// ---------------------------------------------------------------------------
// Requests in flight

void LocalServer::State::requestBegan() {
  std::lock_guard lock(servingMu);
  ++requestsInFlight;
  everServed = true;
  lastActivity = Clock::now();
  servingChanged.notify_all();
}

void LocalServer::State::requestEnded() {
  std::lock_guard lock(servingMu);
  --requestsInFlight;
  lastActivity = Clock::now();
  servingChanged.notify_all();
}

// ---------------------------------------------------------------------------
// Request heads

void LocalServer::State::connectionStarted(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return;
  std::lock_guard lock(headsMu);
  heads[connection] = HeadWatch{static_cast<intptr_t>(info->connect_fd), Clock::now() + headLimit, false};
  headsWake.notify_one();
}

void LocalServer::State::connectionClosed(MHD_Connection* connection) {
  std::lock_guard lock(headsMu);
  heads.erase(connection);
}

void LocalServer::State::headArrived(MHD_Connection* connection) {
  std::lock_guard lock(headsMu);
  if (auto it = heads.find(connection); it != heads.end()) it->second.deadline = Clock::time_point::max();
}

void LocalServer::State::requestFinished(MHD_Connection* connection) {
  // A kept connection may stay idle as long as the inactivity limit allows; its next head
  // must be complete by then.
  std::lock_guard lock(headsMu);
  if (auto it = heads.find(connection); it != heads.end()) {
    it->second.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(kIdleLimit));
    headsWake.notify_one();
  }
}

void LocalServer::State::headWatchLoop() {
  std::unique_lock lock(headsMu);
  while (!headsStopping) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto& [connection, watch] : heads) {
      if (watch.shut) continue;
      if (watch.deadline <= now) {
        // MHD closes the connection at its next poll; until then the socket is its own.
        platform::ShutdownSocket(watch.socket);
        watch.shut = true;
      } else {
        next = std::min(next, watch.deadline);
      }
    }
    if (next == Clock::time_point::max()) {
      headsWake.wait(lock);
    } else {
      headsWake.wait_until(lock, next);
    }
  }
}

// ---------------------------------------------------------------------------
// The release counter

void LocalServer::State::blockServerShutdown() {
  utils::LogWarn("Blocking the server shutdown");
  std::call_once(incrementOnce, [&] { domWaitGroup.Add(1); });
}

void LocalServer::State::unblockServerShutdown() {
  utils::LogWarn("Unblocking the server");
  bool underflow = false;
  {
    std::lock_guard lock(releaseMu);
    if (domWaitGroup.Count() <= 0) {
      underflow = true;
    } else {
      domWaitGroup.Done();
    }
  }
  // Logged (error) and reported by the error reporter.
  if (underflow) api::ReportError(utils::Error(std::string(kUnderflow)));
}

// ---------------------------------------------------------------------------
// LocalServer

LocalServer::LocalServer(int64_t port, std::shared_ptr<CommChan> scannerCommChan,
                         std::shared_ptr<ResponseChan> scannerResponseChan,
                         std::chrono::nanoseconds statusAnswerLimit, std::chrono::nanoseconds headLimit)
    : state_(std::make_shared<State>(port, std::move(scannerCommChan), std::move(scannerResponseChan),
                                     statusAnswerLimit, headLimit)) {}

LocalServer::~LocalServer() { state_->stop(); }

utils::Status LocalServer::init() {
  utils::LogMsg("Setting up local server");
  if (state_->initialised) return {};
  state_->initialised = true;
  state_->start();
  if (state_->daemon != nullptr) state_->startHelperTasks(state_);
  return {};
}

void LocalServer::shutdown(std::chrono::nanoseconds limit) {
  utils::LogMsg("Waiting for the local server to shutdown");
  if (!state_->domWaitGroup.WaitFor(limit)) utils::LogWarn("Local server shutdown timed out!");
}

void LocalServer::finishServing(std::chrono::nanoseconds limit, std::chrono::nanoseconds quiet) {
  State& st = *state_;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  const auto quietFor = std::chrono::duration_cast<Clock::duration>(quiet);
  std::unique_lock lock(st.servingMu);
  for (;;) {
    if (!st.everServed) return;
    const auto now = Clock::now();
    if (st.requestsInFlight == 0 && now - st.lastActivity >= quietFor) return;
    if (now >= deadline) {
      utils::LogWarn("Requests were still being served at exit");
      return;
    }
    auto wake = st.requestsInFlight == 0 ? std::min(deadline, st.lastActivity + quietFor) : deadline;
    st.servingChanged.wait_until(lock, wake);
  }
}

void LocalServer::blockServerShutdown() { state_->blockServerShutdown(); }

void LocalServer::unblockServerShutdown() { state_->unblockServerShutdown(); }

std::string LocalServer::getUserToken(int64_t waitSeconds) {
  utils::LogMsg("Waiting for token.....");
  std::string token;
  auto got = state_->tokenPostChan.RecvFor(token, std::max(utils::SaturatingSeconds(waitSeconds), std::chrono::nanoseconds(0)));
  if (got == utils::RecvStatus::kValue) return token;
  utils::LogWarn("User token timeout...");
  return {};
}

uint16_t LocalServer::boundPort() const { return state_->boundPort; }

bool LocalServer::serving() const { return state_->daemon != nullptr; }

}  // namespace qz_scanner
