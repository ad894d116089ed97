#include "common/io_pool.hpp"

namespace zelvan {

namespace {

// The mark of a context that one thread runs.
struct OneThread : boost::asio::execution_context::service {
  using key_type = OneThread;
  static inline boost::asio::execution_context::id id;
  explicit OneThread(boost::asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override {}
};

}  // namespace

bool runs_on_one_thread(boost::asio::execution_context& ctx) {
  return boost::asio::has_service<OneThread>(ctx);
}

IoPool::IoPool(boost::asio::io_context& main, int threads) {
  contexts_.push_back(&main);
  for (int i = 1; i < threads; ++i) {
    // One thread per context: Asio may then skip the locking that several threads need.
    owned_.push_back(std::make_unique<boost::asio::io_context>(1));
    contexts_.push_back(owned_.back().get());
  }
  for (auto* c : contexts_) {
    if (!runs_on_one_thread(*c)) boost::asio::make_service<OneThread>(*c);
  }
}

IoPool::~IoPool() {
  stop();
  join();
}

std::vector<boost::asio::any_io_executor> IoPool::executors() const {
  std::vector<boost::asio::any_io_executor> out;
  out.reserve(contexts_.size());
  for (const auto& c : contexts_) out.emplace_back(c->get_executor());
  return out;
}

void IoPool::run_from(std::size_t first) {
  for (std::size_t i = first; i < contexts_.size(); ++i) {
    guards_.emplace_back(contexts_[i]->get_executor());
    threads_.emplace_back([ctx = contexts_[i]] { ctx->run(); });
  }
}

void IoPool::start() { run_from(0); }

void IoPool::run() {
  run_from(1);
  // The others run until stopped: they may have no work while the main context still has.
  contexts_.front()->run();
  stop();
  join();
}

void IoPool::stop() noexcept {
  for (auto& g : guards_) g.reset();
  for (auto& c : contexts_) c->stop();
}

void IoPool::join() {
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
  guards_.clear();
}

}  // namespace zelvan
