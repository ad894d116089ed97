// Zelvan_DoH, the tray program. Wiring only: the start-up order and every way the program
// ends. Every fatal record after the DNS switch restores the system DNS first (the application
// log's fatal hook) and ends the process with status 1.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "common/flags.hpp"
#include "common/io_pool.hpp"
#include "common/log.hpp"
#include "platform/gui.hpp"
#include "zelvan-doh-main/app/app_log.hpp"
#include "zelvan-doh-main/app/build_target.hpp"
#include "zelvan-doh-main/app/builtin_config.hpp"
#include "zelvan-doh-main/app/command_line.hpp"
#include "zelvan-doh-main/app/dialog.hpp"
#include "zelvan-doh-main/app/dns_switch.hpp"
#include "zelvan-doh-main/app/identity.hpp"
#include "zelvan-doh-main/app/probe.hpp"
#include "zelvan-doh-main/app/single_process.hpp"
#include "zelvan-doh-main/app/status.hpp"
#include "zelvan-doh-main/app/task_count.hpp"
#include "zelvan-doh-main/app/tray.hpp"
#include "zelvan-doh-main/build_config.hpp"
#include "zelvan-doh-main/dispatcher/config.hpp"
#include "zelvan-doh-main/dispatcher/idle_trim.hpp"
#include "zelvan-doh-main/dispatcher/init.hpp"
#include "zelvan-doh-main/dispatcher/logger.hpp"

// The status record's HeapObjects.
#include "zelvan-doh-main/app/count_heap_objects.inc"

namespace {

namespace asio = boost::asio;
using namespace zelvan;

// Ends the process at once: the tasks on the io threads are not torn down, as nothing built at
// start-up ever is.
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

asio::awaitable<void> server_task(std::shared_ptr<dispatcher::Dispatcher> d, Logger& log) {
  app::TaskToken task;
  Error err = co_await d->StartServer();
  log.fatalf("main: server exited with err: {}", err);
}

}  // namespace

int main(int argc, char** argv) {
  namespace gui = platform::gui;
  using namespace std::chrono_literals;

  // Run by one thread of the pool (pool.start() below), as each of its own: Asio then keeps the
  // handlers that thread posts to itself off the shared, locked queue.
  asio::io_context io(1);
  auto toolkit = gui::new_toolkit();

  // 1. A second start changes nothing.
  if (app::SingleProcess(io, app::single_process_port)) {
    toolkit->message_box(nullptr, app::app_title, "进程已启动", gui::mb_icon_error);
    return 0;
  }

  // 2-4. Beside our own file: the log, the scripts, the icon, "userid_file".
  app::enter_program_directory();
  Logger log(nullptr, app::app_log_level);
  app::open_app_log(log);

  // 5. From here on the system's DNS points at us: every way out but a rejected command line
  // restores it.
  app::DnsSwitch dns(log);
  dns.StoreInterfaceInfo();
  log.set_fatal_hook([&dns] { dns.restore_dns(); });

  // 6-8.
  app::AppState state;
  state.identity = app::read_identity(std::string(app::userid_file));
  auto icon = toolkit->icon_from_bitmap_file(std::string(app::icon_file), 96);
  if (!icon) log.fatalf("failed to load our icon from a file: {}", icon.error());
  app::Tray tray(*toolkit, log, [&dns] { dns.restore_dns(); }, state,
                 {.dialog = {.doh_domain = std::string(build::doh_domain)}});
  tray.build(*icon);

  // 9.
  app::Options options;
  const int cpus = app::logical_cpus();
  FlagSet flags = app::tray_flags(options, argc > 0 ? argv[0] : "Zelvan_DoH", cpus);
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (auto parsed = flags.parse(args); !parsed) return is(parsed.error(), err_help) ? 0 : 2;
  const int threads = app::io_threads(options, cpus);

  // 10-12. The diagnostic modes end here.
  switch (app::mode_of(options)) {
    case app::Mode::version:
      fmt::print(stdout, "{}\n", build::version);
      dns.restore_dns();
      end_process(0);
    case app::Mode::probe_dot:
      if (Error err = app::probTCPTimeout(options.probe_dot_timeout, true, log)) {
        log.errorf("failed to prob server tls idle connection timeout: {}", err);
      }
      dns.restore_dns();
      end_process(0);
    case app::Mode::probe_tcp:
      if (Error err = app::probTCPTimeout(options.probe_tcp_timeout, false, log)) {
        log.errorf("failed to prob server tcp idle connection timeout: {}", err);
      }
      dns.restore_dns();
      end_process(0);
    case app::Mode::serve:
      break;
  }

  // 13-17.
  log.infof("main: zelvan-doh ver: {}", build::version);
  log.infof("main: arch: {} os: {}", app::build_arch(), app::build_os());
  auto config = dispatcher::LoadConfig(
      app::builtin_config_text(build::doh_server_address, build::client_label, build::doh_domain));
  if (!config) log.fatalf("main: can not load config file, {}", config.error());
  state.config = *config;
  app::fill_local_url(*state.config, state.identity);
  IoPool pool(io, threads);
  const auto executors = pool.executors();
  auto dispatcher = dispatcher::InitDispatcher(state.config, io.get_executor());
  if (!dispatcher) log.fatalf("main: failed to init dispatcher: {}", dispatcher.error());
  (*dispatcher)->executors = executors;
  (*dispatcher)->idleTrim =
      std::make_shared<dispatcher::IdleTrim>(executors, dispatcher::IdleTrim::kQuiet);

  // 18-19.
  dispatcher::dispatcher_log().set_level(app::dispatcher_level(options));
  if (app::runs_status_task(options)) {
    asio::co_spawn(io, app::printStatus(30s, log), asio::detached);
  }
  asio::co_spawn(io, server_task(*dispatcher, log), [&log](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log.fatalf("main: server exited with err: {}", ex.what());
    } catch (...) {
      log.fatal("main: server exited with err: unknown exception");
    }
  });
  pool.start();

  // 20-21. Only the exit entry restores, before it ends the loop.
  toolkit->run(*tray.main_window());
  (void)tray.notify_icon()->dispose();
  log.set_sink(nullptr);
  end_process(0);
}
