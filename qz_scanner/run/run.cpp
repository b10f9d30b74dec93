#include "qz_scanner/run/run.h"

#include <atomic>
#include <memory>
#include <vector>

#include "qz_scanner/base/no_destructor.h"
#include "qz_scanner/config/backend.h"

namespace run {

namespace {

// The current context; null until first use.
std::atomic<Context*> current{nullptr};

Context& processContext() {
  static base::NoDestructor<Context> context;
  return *context;
}

// The contexts of test cases, kept (and reachable) until the process ends.
struct Retired {
  base::Mutex mu;
  std::vector<std::unique_ptr<Context>> contexts GUARDED_BY(mu);
};

Context* retire(std::unique_ptr<Context> context) {
  static base::NoDestructor<Retired> retired;
  base::MutexLock lock(retired->mu);
  retired->contexts.push_back(std::move(context));
  return retired->contexts.back().get();
}

Context& currentContext() {
  Context* context = current.load(std::memory_order_acquire);
  if (context != nullptr) return *context;
  Context* made = &processContext();
  // Two first users race to install the same object: either store is right.
  current.compare_exchange_strong(context, made, std::memory_order_acq_rel);
  return *current.load(std::memory_order_acquire);
}

}  // namespace

Context::Context() { settings_.BackendHost = std::string(config::DefaultBackendHost()); }

const Context& Current() { return currentContext(); }

Context& AtStart() { return currentContext(); }

std::string BackendURL(std::string_view path) { return config::BackendURL(Current().settings().BackendHost, path); }

TestContext::TestContext()
    : context_(retire(std::make_unique<Context>())), previous_(&currentContext()) {
  current.store(context_, std::memory_order_release);
}

TestContext::~TestContext() { current.store(previous_, std::memory_order_release); }

}  // namespace run
