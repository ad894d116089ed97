#include "zelvan-doh-main/app/builtin_config.hpp"

#include <fmt/format.h>

namespace zelvan::app {

std::string builtin_config_text(std::string_view doh_server_address, std::string_view client_label,
                                std::string_view doh_domain) {
  // The blank after "local:" is part of the text as it has always been shipped.
  return fmt::format(
      "dispatcher:\n"
      "    bind: [ \"udp://127.0.0.1:53\",\"tcp://127.0.0.1:53\",\"udp://[::1]:53\",\"tcp://[::1]:53\" ]\n"
      "\n"
      "upstream:\n"
      "    local: \n"
      "        addr: \"{}:443\"\n"
      "        protocol: \"doh\"\n"
      "        socks5: \"\"\n"
      "\n"
      "        doh:\n"
      "            url: \"https://doh%s%s-{}%s%s.{}/dns-query\"\n"
      "\n"
      "        deduplicate: false\n"
      "        max_concurrent_queries: 0\n"
      "\n"
      "        edns0:\n"
      "            client_subnet: \"\"\n"
      "            overwrite_ecs: false\n"
      "\n"
      "        policies:\n"
      "            deny_unhandlable_types: false\n"
      "            domain: \"\"\n"
      "            deny_error_rcode: true\n"
      "            check_cname: true\n"
      "            deny_empty_ip_reply: true\n"
      "            ip: \"\"\n"
      "\n",
      doh_server_address, client_label, doh_domain);
}

void fill_local_url(dispatcher::Config& config, const Identity& identity) {
  auto it = config.Upstream.find(std::string(local_upstream));
  if (it == config.Upstream.end() || !it->second) return;
  it->second->DoH.URL = fill_doh_url(it->second->DoH.URL, identity);
}

std::string local_url(const dispatcher::Config& config) {
  auto it = config.Upstream.find(std::string(local_upstream));
  if (it == config.Upstream.end() || !it->second) return {};
  return it->second->DoH.URL;
}

}  // namespace zelvan::app
