#include "platform/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelvan::platform {
namespace {

using namespace std::chrono_literals;

class RecordingHandler final : public ServiceHandler {
 public:
  Error Start() override {
    record("Start");
    started_ = true;
    return start_error_;
  }
  Error Stop() override {
    record("Stop");
    return {};
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool started() const { return started_; }
  void fail_start(Error e) { start_error_ = std::move(e); }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::atomic<bool> started_ = false;
  Error start_error_;
};

const ServiceConfig config{"Zelvan-test", "service Display Name", "service description"};

class ForegroundRun : public ::testing::TestWithParam<int> {};

TEST_P(ForegroundRun, StartsThenStopsOnTheSignal) {
  RecordingHandler handler;
  auto service = new_service(handler, config);
  ASSERT_TRUE(service) << service.error().message();

  Error result(std::string("not returned"));
  std::thread runner([&] { result = (*service)->run(); });
  while (!handler.started()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(handler.calls(), std::vector<std::string>{"Start"});
  kill(getpid(), GetParam());
  runner.join();

  EXPECT_FALSE(result) << result.message();
  EXPECT_EQ(handler.calls(), (std::vector<std::string>{"Start", "Stop"}));
  // The signal's previous disposition is back once run returns.
  struct sigaction now {};
  sigaction(GetParam(), nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

INSTANTIATE_TEST_SUITE_P(Signals, ForegroundRun, ::testing::Values(SIGINT, SIGTERM));

TEST(Service, FailedStartEndsRunWithoutStop) {
  RecordingHandler handler;
  handler.fail_start(Error("port in use"));
  auto service = new_service(handler, config);
  ASSERT_TRUE(service);
  Error err = (*service)->run();
  EXPECT_EQ(err.message(), "service Zelvan-test: start: port in use");
  EXPECT_EQ(handler.calls(), std::vector<std::string>{"Start"});
}

TEST(Service, InstallAndUninstallAreRefusedHere) {
  RecordingHandler handler;
  auto service = new_service(handler, config);
  ASSERT_TRUE(service);
  EXPECT_EQ((*service)->install().message(),
            "install service Zelvan-test: not supported on this platform, run it in the foreground");
  EXPECT_EQ((*service)->uninstall().message(),
            "uninstall service Zelvan-test: not supported on this platform, run it in the foreground");
  EXPECT_TRUE(handler.calls().empty());
}

TEST(Service, LoggerWritesDatedLinesToStderr) {
  RecordingHandler handler;
  auto service = new_service(handler, config);
  ASSERT_TRUE(service);
  auto logger = (*service)->logger();
  ASSERT_TRUE(logger);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE((*logger)->error("服务启动失败"));
  EXPECT_FALSE((*logger)->info("ok"));
  auto text = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} E! 服务启动失败\n"
                        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} I! ok\n"));
}

TEST(Service, NeedsAName) {
  RecordingHandler handler;
  EXPECT_FALSE(new_service(handler, ServiceConfig{}));
}

}  // namespace
}  // namespace zelvan::platform
