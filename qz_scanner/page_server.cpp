#include "qz_scanner/page_server.h"

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "qz_scanner/base/mutex.h"
#include "qz_scanner/platform/loopback_address.h"
#include "qz_scanner/platform/socket_shutdown.h"
#include "qz_scanner/secrets/sealed_values.h"
#include "qz_scanner/secrets/secrets.h"
#include "qz_scanner/utils/utils_debug.h"

namespace qz_scanner {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kContentType = "text/plain; charset=utf-8";

// A suspended request. Whoever answers first takes `mu`, stores the answer and resumes
// the connection; later attempts find `done_` and do nothing. `done_` is set only after
// the connection was resumed, so a reader that sees it set (without the lock) knows the
// connection is no longer suspended.
class SuspendedRequest final : public PendingAnswer {
 public:
  explicit SuspendedRequest(MHD_Connection* connection) : connection_(connection) {}

  bool finish(PageAnswer answer) override {
    base::MutexLock lock(mu_);
    if (done_) return false;
    answer_ = std::move(answer);
    MHD_resume_connection(connection_);
    done_ = true;
    return true;
  }
  bool done() const override { return done_; }

  // The connection was resumed: its answer, 503 if none came.
  PageAnswer take() {
    base::MutexLock lock(mu_);
    return done_ ? std::move(answer_) : unavailableAnswer();
  }
  // The connection closed: a late answer must not resume it.
  void abandon() {
    base::MutexLock lock(mu_);
    done_ = true;
  }

 private:
  base::Mutex mu_;
  MHD_Connection* const connection_;  // suspended while !done_
  PageAnswer answer_ GUARDED_BY(mu_);
  std::atomic<bool> done_{false};  // written under mu_, read also without it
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
  std::shared_ptr<SuspendedRequest> suspended;
  bool answered = false;  // the handler's answer was queued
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

struct PageServer::Impl {
  Impl(PageHandler& handler, std::chrono::nanoseconds headLimit)
      : handler(handler), headLimit(std::chrono::duration_cast<Clock::duration>(headLimit)) {}

  PageHandler& handler;
  const Clock::duration headLimit;

  MHD_Daemon* daemon = nullptr;  // set by start, cleared by stop (main task)
  std::atomic<uint16_t> boundPort{0};

  // MHD's own messages are kept only while the daemon starts: they explain a failure to
  // serve. Later ones are dropped, so nothing a client sent can reach a log line.
  base::Mutex startLogMu;
  bool capturingStartLog GUARDED_BY(startLogMu) = false;
  std::string startLog GUARDED_BY(startLogMu);

  // ---- requests in flight ----
  base::Mutex servingMu;
  base::CondVar servingChanged;
  int64_t requestsInFlight GUARDED_BY(servingMu) = 0;
  bool everServed GUARDED_BY(servingMu) = false;
  Clock::time_point lastActivity GUARDED_BY(servingMu);  // a request began or ended
  void requestBegan() EXCLUDES(servingMu);
  void requestEnded() EXCLUDES(servingMu);

  // ---- the heads being read ----
  // Every open connection, with the time by which its next request's head must be
  // complete (none while a request of it is being handled). Entries come and go with
  // MHD's connection notifications; a connection's socket stays open while it is here.
  struct HeadWatch {
    intptr_t socket = 0;
    Clock::time_point deadline = Clock::time_point::max();
    bool shut = false;
  };
  base::Mutex headsMu;
  base::CondVar headsWake;
  std::map<MHD_Connection*, HeadWatch> heads GUARDED_BY(headsMu);
  bool headsStopping GUARDED_BY(headsMu) = false;
  std::thread headWatchTask;  // started by start, joined by stop (main task)
  void connectionStarted(MHD_Connection* connection) EXCLUDES(headsMu);
  void connectionClosed(MHD_Connection* connection) EXCLUDES(headsMu);
  void headArrived(MHD_Connection* connection) EXCLUDES(headsMu);
  void requestFinished(MHD_Connection* connection) EXCLUDES(headsMu);
  void headWatchLoop() EXCLUDES(headsMu);

  // ---- requests ----
  MHD_Result onRequest(MHD_Connection* connection, const char* uploadData, size_t* uploadDataSize, void** reqCls);
  MHD_Result beginRequest(MHD_Connection* connection, Request& req);
  MHD_Result answerRequest(MHD_Connection* connection, Request& req);
  void onCompleted(MHD_Connection* connection, Request* req);
  MHD_Result queue(MHD_Connection* connection, const PageAnswer& answer);

  base::Status start(int64_t port);
  void stop();
};

// ---------------------------------------------------------------------------
// MHD callbacks

namespace {

// The request line has arrived: the request's context starts with the target as sent
// (MHD hands the access handler only the decoded path, without the query).
void* onRequestLineThunk(void* cls, const char* uri, MHD_Connection*) {
  static_cast<PageServer::Impl*>(cls)->requestBegan();
  return new Request(uri != nullptr ? uri : "");
}

// Every method takes the same path: nothing distinguishes GET, POST or OPTIONS.
MHD_Result onRequestThunk(void* cls, MHD_Connection* connection, const char* /*url*/, const char* /*method*/,
                          const char* /*version*/, const char* uploadData, size_t* uploadDataSize, void** reqCls) {
  return static_cast<PageServer::Impl*>(cls)->onRequest(connection, uploadData, uploadDataSize, reqCls);
}

void onCompletedThunk(void* cls, MHD_Connection* connection, void** reqCls, MHD_RequestTerminationCode) {
  auto* req = static_cast<Request*>(*reqCls);
  if (req == nullptr) return;
  *reqCls = nullptr;
  static_cast<PageServer::Impl*>(cls)->onCompleted(connection, req);
}

void onConnectionThunk(void* cls, MHD_Connection* connection, void** /*socketContext*/,
                       MHD_ConnectionNotificationCode code) {
  auto* impl = static_cast<PageServer::Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    impl->connectionStarted(connection);
  } else {
    impl->connectionClosed(connection);
  }
}

void onMHDLog(void* cls, const char* format, va_list args) {
  auto* impl = static_cast<PageServer::Impl*>(cls);
  base::MutexLock lock(impl->startLogMu);
  if (!impl->capturingStartLog || !impl->startLog.empty()) return;
  char text[512];
  std::vsnprintf(text, sizeof(text), format, args);
  std::string_view message(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.remove_suffix(1);
  impl->startLog = message;
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests

MHD_Result PageServer::Impl::onRequest(MHD_Connection* connection, const char* uploadData, size_t* uploadDataSize,
                                       void** reqCls) {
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

MHD_Result PageServer::Impl::beginRequest(MHD_Connection* connection, Request& req) {
  headArrived(connection);
  req.started = Clock::now();
  req.page.emplace(req.target, headersOf(connection));
  req.target.clear();
  req.target.shrink_to_fit();
  // A refusal is queued before a byte of the body is read; MHD then drops the rest.
  if (const auto& refusal = req.page->refusal()) return queue(connection, *refusal);
  return MHD_YES;
}

MHD_Result PageServer::Impl::answerRequest(MHD_Connection* connection, Request& req) {
  if (req.suspended) {
    // Resumed: the slot holds the answer.
    req.answered = true;
    return queue(connection, req.suspended->take());
  }
  if (auto answer = handler.answerNow(*req.page)) {
    req.answered = true;
    return queue(connection, *answer);
  }
  req.suspended = std::make_shared<SuspendedRequest>(connection);
  // Suspended before the handler can see the slot, so no resume can come first.
  MHD_suspend_connection(connection);
  handler.answerLater(*req.page, req.suspended);
  return MHD_YES;
}

void PageServer::Impl::onCompleted(MHD_Connection* connection, Request* req) {
  requestFinished(connection);
  // Never happens while the server runs (a suspended connection is not closed), but a
  // closed connection must not be resumed by a late answer.
  if (req->suspended) req->suspended->abandon();
  if (req->answered) handler.answerEnded(*req->page);
  delete req;
  requestEnded();
}

MHD_Result PageServer::Impl::queue(MHD_Connection* connection, const PageAnswer& answer) {
  MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()),
                                                           MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  if (answer.pageHeaders) {
    for (const auto& [name, value] : pageAnswerHeaders(headersOf(connection)))
      MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kContentType);
  MHD_Result queued = MHD_queue_response(connection, answer.status, response);
  MHD_destroy_response(response);
  return queued;
}

// ---------------------------------------------------------------------------
// Start and stop

base::Status PageServer::Impl::start(int64_t port) {
  if (port < 0 || port > 65535) return base::Fail("invalid port " + std::to_string(port));
  auto sealedCert = secrets::Unseal(secrets::sealed::kTLSCert);
  auto sealedKey = secrets::Unseal(secrets::sealed::kTLSKey);
  if (!sealedCert || !sealedKey) {
    if (sealedCert) wipe(*sealedCert);
    if (sealedKey) wipe(*sealedKey);
    return base::Fail(sealedCert ? sealedKey.error() : sealedCert.error());
  }
  std::string cert = std::move(*sealedCert);
  std::string key = std::move(*sealedKey);
  platform::SocketAddress address = platform::LoopbackIPv4Address(static_cast<uint16_t>(port));
  {
    base::MutexLock lock(startLogMu);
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
    base::MutexLock lock(startLogMu);
    capturingStartLog = false;
    why = std::move(startLog);
  }
  if (daemon == nullptr) {
    if (why.empty()) why = "the HTTPS server could not listen on 127.0.0.1:" + std::to_string(port);
    return base::Fail(std::move(why));
  }
  if (const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT); info != nullptr)
    boundPort = info->port;
  headWatchTask = std::thread([this] { headWatchLoop(); });
  return {};
}

void PageServer::Impl::stop() {
  {
    base::MutexLock lock(headsMu);
    headsStopping = true;
    headsWake.NotifyAll();
  }
  if (headWatchTask.joinable()) headWatchTask.join();
  if (daemon != nullptr) {
    MHD_stop_daemon(daemon);
    daemon = nullptr;
  }
  boundPort = 0;
}

// ---------------------------------------------------------------------------
// Requests in flight

void PageServer::Impl::requestBegan() {
  base::MutexLock lock(servingMu);
  ++requestsInFlight;
  everServed = true;
  lastActivity = Clock::now();
  servingChanged.NotifyAll();
}

void PageServer::Impl::requestEnded() {
  base::MutexLock lock(servingMu);
  --requestsInFlight;
  lastActivity = Clock::now();
  servingChanged.NotifyAll();
}

// ---------------------------------------------------------------------------
// Request heads

void PageServer::Impl::connectionStarted(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return;
  base::MutexLock lock(headsMu);
  heads[connection] = HeadWatch{static_cast<intptr_t>(info->connect_fd), Clock::now() + headLimit, false};
  headsWake.NotifyOne();
}

void PageServer::Impl::connectionClosed(MHD_Connection* connection) {
  base::MutexLock lock(headsMu);
  heads.erase(connection);
}

void PageServer::Impl::headArrived(MHD_Connection* connection) {
  base::MutexLock lock(headsMu);
  if (auto it = heads.find(connection); it != heads.end()) it->second.deadline = Clock::time_point::max();
}

void PageServer::Impl::requestFinished(MHD_Connection* connection) {
  // A kept connection may stay idle as long as the inactivity limit allows; its next head
  // must be complete by then.
  base::MutexLock lock(headsMu);
  if (auto it = heads.find(connection); it != heads.end()) {
    it->second.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(kIdleLimit);
    headsWake.NotifyOne();
  }
}

void PageServer::Impl::headWatchLoop() {
  base::MutexLock lock(headsMu);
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
      headsWake.Wait(headsMu);
    } else {
      headsWake.WaitUntil(headsMu, next);
    }
  }
}

// ---------------------------------------------------------------------------
// PageServer

PageServer::PageServer(PageHandler& handler, std::chrono::nanoseconds headLimit)
    : impl_(std::make_unique<Impl>(handler, headLimit)) {}

PageServer::~PageServer() { impl_->stop(); }

base::Status PageServer::start(int64_t port) { return impl_->start(port); }

void PageServer::stop() { impl_->stop(); }

uint16_t PageServer::boundPort() const { return impl_->boundPort; }

bool PageServer::serving() const { return impl_->daemon != nullptr; }

void PageServer::finishServing(std::chrono::nanoseconds limit, std::chrono::nanoseconds quiet) {
  Impl& st = *impl_;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  const auto quietFor = std::chrono::duration_cast<Clock::duration>(quiet);
  base::MutexLock lock(st.servingMu);
  for (;;) {
    if (!st.everServed) return;
    const auto now = Clock::now();
    if (st.requestsInFlight == 0 && now - st.lastActivity >= quietFor) return;
    if (now >= deadline) {
      utils::LogWarn("Requests were still being served at exit");
      return;
    }
    auto wake = st.requestsInFlight == 0 ? std::min(deadline, st.lastActivity + quietFor) : deadline;
    st.servingChanged.WaitUntil(st.servingMu, wake);
  }
}

}  // namespace qz_scanner
