#include "qz_scanner/local_server.h"

#include <algorithm>
#include <deque>
#include <mutex>  // std::call_once
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>

#include "qz_build_settings.h"
#include "qz_scanner/api/api.h"
#include "qz_scanner/base/mutex.h"
#include "qz_scanner/config/user_token.h"
#include "qz_scanner/page_server.h"
#include "qz_scanner/run/run.h"
#include "qz_scanner/stats/stats.h"
#include "qz_scanner/utils/json.h"
#include "qz_scanner/utils/record.h"
#include "qz_scanner/utils/task_guard.h"
#include "qz_scanner/utils/utils.h"
#include "qz_scanner/utils/utils_debug.h"
#include "qz_scanner/utils/wait_group.h"

namespace qz_scanner {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUnderflow =
    "Panic: release counter underflow: the server was released more often than it was blocked";

// The answers' records; members in this order.
struct identifyResponse {
  std::string Status;
  std::string ScannerID;
  std::string SessionID;

  static constexpr std::string_view kTypeName = "qz_scanner.identifyResponse";
  static constexpr auto kFields = std::make_tuple(utils::Field("Status", &identifyResponse::Status),
                                                  utils::Field("ScannerID", &identifyResponse::ScannerID),
                                                  utils::Field("SessionID", &identifyResponse::SessionID));
};

struct statusOnlyResponse {
  std::string Status;

  static constexpr std::string_view kTypeName = "qz_scanner.statusOnlyResponse";
  static constexpr auto kFields = std::make_tuple(utils::Field("Status", &statusOnlyResponse::Status));
};

// An answer record's compact JSON (these records always encode).
template <typename Record>
std::string toJSON(const Record& record) {
  auto body = utils::ToJSON(record);
  return body ? std::move(*body) : std::string();
}

// A /status request waiting for its answer.
struct StatusWait {
  std::shared_ptr<PendingAnswer> answer;
  Clock::time_point deadline;
};

// Runs one of the server's tasks; what it lets out is reported, never its thread's end.
template <class Body>
void guarded(std::string_view what, Body&& body) {
  if (auto done = utils::RunGuarded(what, std::forward<Body>(body)); !done) api::ReportError(done.error());
}

}  // namespace

PageAnswer answerIdentify(const PageRequest& request) {
  if (auto waitTime = request.formValue("wait_time")) {
    if (auto msec = parseDecimal(*waitTime)) run::Current().stats().SetCheckpointWaitTimeMsec(*msec);
  }
  return {200, toJSON(identifyResponse{"OK", std::string(build_settings::kAppID), run::Current().userToken().Get()})};
}

PageAnswer answerToken(const PageRequest& request, utils::Channel<std::string>& tokenPostChan) {
  auto token = request.formValue("token");
  // A full queue means the page keeps posting while nobody reads: refuse rather than wait.
  const bool accepted = token && !token->empty() && tokenPostChan.TrySend(std::move(*token));
  return {200, toJSON(statusOnlyResponse{accepted ? "OK" : "Error"})};
}

PageAnswer answerComplete() { return {200, toJSON(statusOnlyResponse{"OK"})}; }

struct LocalServer::State final : PageHandler {
  State(int64_t port, std::shared_ptr<CommChan> comm, std::shared_ptr<ResponseChan> response,
        std::chrono::nanoseconds statusLimit)
      : port(port),
        scannerCommChan(std::move(comm)),
        scannerResponseChan(std::move(response)),
        statusAnswerLimit(std::chrono::duration_cast<Clock::duration>(statusLimit)) {}

  const int64_t port;
  const std::shared_ptr<CommChan> scannerCommChan;
  const std::shared_ptr<ResponseChan> scannerResponseChan;
  utils::Channel<std::string> tokenPostChan{kTokenQueueSize};
  utils::WaitGroup domWaitGroup;
  std::once_flag incrementOnce;
  base::Mutex releaseMu;  // makes "look at domWaitGroup, then lower it" one step (it has a lock of its own)
  const Clock::duration statusAnswerLimit;
  bool initialised = false;

  // ---- the helper tasks ----
  base::Mutex tasksMu;
  base::CondVar relayWake, deadlineWake, releaseWake;
  bool stopping GUARDED_BY(tasksMu) = false;
  std::deque<StatusWait> relayQueue GUARDED_BY(tasksMu);     // waiting for their exchange
  std::deque<StatusWait> deadlineQueue GUARDED_BY(tasksMu);  // every unfinished wait, by deadline
  uint64_t pendingReleases GUARDED_BY(tasksMu) = 0;          // /complete answers not yet released
  std::thread deadlineTask;  // started by startTasks, joined by stop (both on the controller's task)

  // ---- the endpoints (PageHandler), on the server's polling threads ----
  std::optional<PageAnswer> answerNow(const PageRequest& request) override;
  void answerLater(const PageRequest& request, std::shared_ptr<PendingAnswer> pending) override;
  void answerEnded(const PageRequest& request) override;

  // ---- the status relay ----
  PageAnswer exchangeStatus() EXCLUDES(tasksMu);
  void relayLoop() EXCLUDES(tasksMu);
  void deadlineLoop() EXCLUDES(tasksMu);

  // ---- the release counter ----
  void releaseLoop() EXCLUDES(tasksMu);
  void queueRelease() EXCLUDES(tasksMu);
  void blockServerShutdown();
  void unblockServerShutdown() EXCLUDES(releaseMu);

  void startTasks(const std::shared_ptr<State>& self);
  // Answers every waiting /status request 503 and ends the tasks that stop can join.
  void stop() EXCLUDES(tasksMu);
};

// ---------------------------------------------------------------------------
// Endpoints

std::optional<PageAnswer> LocalServer::State::answerNow(const PageRequest& request) {
  switch (request.route()) {
    case PageRoute::kIdentify:
      return answerIdentify(request);
    case PageRoute::kToken:
      return answerToken(request, tokenPostChan);
    case PageRoute::kComplete:
      utils::LogMsg("Checkpoint wants to end the communication");
      return answerComplete();
    case PageRoute::kStatus:
      return std::nullopt;  // through the relay
    case PageRoute::kNotFound:
      break;
  }
  return PageAnswer{404, "404 page not found\n", false};
}

void LocalServer::State::answerLater(const PageRequest& /*request*/, std::shared_ptr<PendingAnswer> pending) {
  StatusWait wait{std::move(pending), Clock::now() + statusAnswerLimit};
  {
    base::MutexLock lock(tasksMu);
    if (!stopping) {
      relayQueue.push_back(wait);
      deadlineQueue.push_back(wait);
      relayWake.NotifyOne();
      deadlineWake.NotifyOne();
      return;
    }
  }
  wait.answer->finish(unavailableAnswer());
}

void LocalServer::State::answerEnded(const PageRequest& request) {
  // The release follows the /complete answer, whether or not the page read it.
  if (request.route() == PageRoute::kComplete) queueRelease();
}

// ---------------------------------------------------------------------------
// Status exchanges with the page-request task

PageAnswer LocalServer::State::exchangeStatus() {
  if (!scannerCommChan->Send(DOM_MSG_GET_STATUS)) return unavailableAnswer();
  // Once the controller has taken the message it answers: always take that answer, or
  // the page-request task would wait on it for ever.
  auto status = scannerResponseChan->Recv();
  if (!status) return unavailableAnswer();
  auto body = utils::ToJSONIndent(*status, "", "  ");
  if (!body) {
    utils::LogError("Unable to encode the status answer: ", body.error().message());
    return {500, {}};
  }
  return {200, std::move(*body)};
}

void LocalServer::State::relayLoop() {
  for (;;) {
    StatusWait wait;
    {
      base::MutexLock lock(tasksMu);
      while (!stopping && relayQueue.empty()) relayWake.Wait(tasksMu);
      if (stopping) return;
      wait = std::move(relayQueue.front());
      relayQueue.pop_front();
    }
    if (wait.answer->done()) continue;  // gave up before its turn: no exchange for it
    wait.answer->finish(exchangeStatus());
  }
}

void LocalServer::State::deadlineLoop() {
  base::MutexLock lock(tasksMu);
  while (!stopping) {
    while (!deadlineQueue.empty() && deadlineQueue.front().answer->done()) deadlineQueue.pop_front();
    if (deadlineQueue.empty()) {
      deadlineWake.Wait(tasksMu);
      continue;
    }
    // Every wait has the same limit, so the queue is in deadline order.
    auto due = deadlineQueue.front().deadline;
    if (Clock::now() < due) {
      deadlineWake.WaitUntil(tasksMu, due);
      continue;
    }
    auto wait = std::move(deadlineQueue.front());
    deadlineQueue.pop_front();
    lock.Unlock();
    wait.answer->finish(unavailableAnswer());
    lock.Lock();
  }
}

// ---------------------------------------------------------------------------
// The release counter

void LocalServer::State::releaseLoop() {
  base::MutexLock lock(tasksMu);
  for (;;) {
    while (!stopping && pendingReleases == 0) releaseWake.Wait(tasksMu);
    if (pendingReleases == 0) return;
    --pendingReleases;
    lock.Unlock();
    unblockServerShutdown();
    lock.Lock();
  }
}

void LocalServer::State::queueRelease() {
  base::MutexLock lock(tasksMu);
  ++pendingReleases;
  releaseWake.NotifyOne();
}

void LocalServer::State::blockServerShutdown() {
  utils::LogWarn("Blocking the server shutdown");
  std::call_once(incrementOnce, [&] { domWaitGroup.Add(1); });
}

void LocalServer::State::unblockServerShutdown() {
  utils::LogWarn("Unblocking the server");
  bool underflow = false;
  {
    base::MutexLock lock(releaseMu);
    if (domWaitGroup.Count() <= 0) {
      underflow = true;
    } else {
      domWaitGroup.Done();
    }
  }
  // Logged (error) and reported by the error reporter.
  if (underflow) api::ReportError(base::Error(std::string(kUnderflow)));
}

// ---------------------------------------------------------------------------
// Start and stop

void LocalServer::State::startTasks(const std::shared_ptr<State>& self) {
  // The relay and the release task may wait on the controller or the report queue for
  // as long as those take; they hold the state alive and are never joined.
  std::thread([self] { guarded("The status relay", [&] { self->relayLoop(); }); }).detach();
  std::thread([self] { guarded("The scanner release", [&] { self->releaseLoop(); }); }).detach();
  // The deadline task only ever waits on this state's own lock; stop joins it.
  deadlineTask = std::thread([this] { guarded("The status deadline task", [&] { deadlineLoop(); }); });
}

void LocalServer::State::stop() {
  std::deque<StatusWait> waiting;
  {
    base::MutexLock lock(tasksMu);
    stopping = true;
    // Every unfinished wait is here, also the one the relay may be working on.
    waiting.swap(deadlineQueue);
    relayQueue.clear();
    relayWake.NotifyAll();
    deadlineWake.NotifyAll();
    releaseWake.NotifyAll();
  }
  if (deadlineTask.joinable()) deadlineTask.join();
  // No request may stay suspended when the server stops.
  for (auto& wait : waiting) wait.answer->finish(unavailableAnswer());
}

// ---------------------------------------------------------------------------
// LocalServer

LocalServer::LocalServer(int64_t port, std::shared_ptr<CommChan> scannerCommChan,
                         std::shared_ptr<ResponseChan> scannerResponseChan,
                         std::chrono::nanoseconds statusAnswerLimit, std::chrono::nanoseconds headLimit)
    : state_(std::make_shared<State>(port, std::move(scannerCommChan), std::move(scannerResponseChan),
                                     statusAnswerLimit)),
      server_(std::make_unique<PageServer>(*state_, headLimit)) {}

LocalServer::~LocalServer() {
  state_->stop();
  server_->stop();
}

void LocalServer::init() {
  utils::LogMsg("Setting up local server");
  if (state_->initialised) return;
  state_->initialised = true;
  if (auto started = server_->start(state_->port); !started) {
    api::ReportError(base::Error::Wrap("Unable to start the local server: ", started.error()));
    return;
  }
  state_->startTasks(state_);
}

bool LocalServer::shutdown(std::chrono::nanoseconds limit) {
  utils::LogMsg("Waiting for the local server to shutdown");
  if (state_->domWaitGroup.WaitFor(limit)) return true;
  utils::LogWarn("Local server shutdown timed out!");
  return false;
}

void LocalServer::finishServing(std::chrono::nanoseconds limit, std::chrono::nanoseconds quiet) {
  server_->finishServing(limit, quiet);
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

uint16_t LocalServer::boundPort() const { return server_->boundPort(); }

bool LocalServer::serving() const { return server_->serving(); }

}  // namespace qz_scanner
