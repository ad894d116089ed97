// A plain forwarder for the dnsperf macro-benchmark (bench/forward_udp.sh): our listeners on
// 127.0.0.1:<port> (UDP and TCP), one udp upstream, nothing else in between.
//
//   bench_forwarder <listen port> <upstream ip:port> [io threads]

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "tests/dispatcher/transport_support.hpp"
#include "zelvan-doh-main/dispatcher/config.hpp"
#include "zelvan-doh-main/dispatcher/dispatcher.hpp"
#include "zelvan-doh-main/dispatcher/logger.hpp"

namespace asio = boost::asio;
using namespace zelvan;
using namespace zelvan::dispatcher;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <listen port> <upstream ip:port> [io threads]\n", argv[0]);
    return 2;
  }
  const std::string port = argv[1];
  const std::string upstream = argv[2];
  // Defaults to 2 threads. A non-numeric argument gives 0, and any value below 2 leaves only the
  // main thread running the context.
  const int threads = argc > 3 ? std::atoi(argv[3]) : 2;

  // Both listeners share one port, and the single upstream is named unbound and uses udp.
  auto config = LoadConfig(fmt::format(
      "dispatcher:\n"
      "  bind: [\"udp://127.0.0.1:{0}\", \"tcp://127.0.0.1:{0}\"]\n"
      "upstream:\n"
      "  unbound:\n"
      "    addr: \"{1}\"\n"
      "    protocol: udp\n",
      port, upstream));
  if (!config) {
    std::fprintf(stderr, "config: %s\n", std::string((config.error().message())).c_str());
    return 1;
  }
  dispatcher_log().set_level(LogLevel::error);

  asio::io_context io(threads);
  Dispatcher d(*config);
  // Each configured upstream is replaced by a test UDP upstream on the io executor.
  for (const auto& [name, server] : (*config)->Upstream) {
    // The address is split at the last colon, so only the form ip:port is handled.
    const auto colon = server->Addr.rfind(':');
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(server->Addr.substr(0, colon), ec);
    // With no colon, substr(0, npos) is the whole string, which may still parse as an address; the
    // npos check rejects it.
    if (ec || colon == std::string::npos) {
      std::fprintf(stderr, "upstream %s: bad addr %s\n", name.c_str(), server->Addr.c_str());
      return 1;
    }
    const auto p = static_cast<unsigned short>(std::stoi(server->Addr.substr(colon + 1)));
    d.upstreams[name] = test::make_udp_upstream(io.get_executor(), {ip, p});
  }

  // StartServer finishing in any way is treated as fatal: the handler prints why and exits.
  asio::co_spawn(io, d.StartServer(), [&](std::exception_ptr e, Error err) {
    std::fprintf(stderr, "forwarder: %s\n", e ? "StartServer threw" : std::string(err.message()).c_str());
    std::exit(1);
  });
  std::vector<std::thread> pool;
  // Starts at 1 because the main thread runs the context too, giving threads runners in all.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}
