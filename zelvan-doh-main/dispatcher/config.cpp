#include "zelvan-doh-main/dispatcher/config.hpp"

#include <charconv>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include <yaml-cpp/yaml.h>

namespace zelvan::dispatcher {
namespace {

using YAML::Node;

// Errors read like the YAML reader's own: "yaml-cpp: error at line L, column C: <what>".
Error reader_error(const Node& n, const std::string& msg) {
  return Error(YAML::RepresentationException(n.Mark(), msg).what());
}

std::string describe(const Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Scalar:
      return n.Tag() == "!" ? fmt::format("the string \"{}\"", n.Scalar())
                            : fmt::format("\"{}\"", n.Scalar());
    default: return "nothing";
  }
}

std::unexpected<Error> type_error(const Node& n, std::string_view path, std::string_view want) {
  return fail(reader_error(n, fmt::format("{}: expected {}, got {}", path, want, describe(n))));
}

// Numbers and booleans are plain scalars (or carry the matching explicit tag): a quoted "5"
// is a string, as in YAML itself.
bool plain_scalar(const Node& n, std::string_view core_tag) {
  return n.IsScalar() && (n.Tag() == "?" || n.Tag() == core_tag);
}

// A YAML 1.2 core-schema integer: optional sign, then decimal digits, 0x hex or 0o octal.
// Gives the magnitude and the sign; nullopt for anything else or a magnitude above 2^64-1.
struct Integer {
  std::uint64_t magnitude = 0;
  bool negative = false;
};
std::optional<Integer> parse_integer(std::string_view s) {
  Integer v;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    v.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v.magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";

// A null value (key with nothing after it, ~, null) sets the field to its zero value.

Result<void> decode(const Node& n, std::string_view path, std::string& out) {
  if (n.IsNull()) {
    out.clear();
    return {};
  }
  if (!n.IsScalar()) return type_error(n, path, "a string");
  out = n.Scalar();
  return {};
}

Result<void> decode(const Node& n, std::string_view path, bool& out) {
  if (n.IsNull()) {
    out = false;
    return {};
  }
  if (!plain_scalar(n, kBoolTag) || !YAML::convert<bool>::decode(n, out)) {
    return type_error(n, path, "a boolean");
  }
  return {};
}

Result<void> decode(const Node& n, std::string_view path, std::uint64_t& out) {
  if (n.IsNull()) {
    out = 0;
    return {};
  }
  std::optional<Integer> v;
  if (plain_scalar(n, kIntTag)) v = parse_integer(n.Scalar());
  if (!v || (v->negative && v->magnitude != 0)) {
    return type_error(n, path, "an unsigned integer (0 to 18446744073709551615)");
  }
  out = v->magnitude;
  return {};
}

Result<void> decode(const Node& n, std::string_view path, std::int64_t& out) {
  if (n.IsNull()) {
    out = 0;
    return {};
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::optional<Integer> v;
  if (plain_scalar(n, kIntTag)) v = parse_integer(n.Scalar());
  if (!v || v->magnitude > kMax + (v->negative ? 1 : 0)) {
    return type_error(n, path, "an integer (-9223372036854775808 to 9223372036854775807)");
  }
  // Negate in unsigned arithmetic so that the most negative value does not overflow.
  out = static_cast<std::int64_t>(v->negative ? 0 - v->magnitude : v->magnitude);
  return {};
}

Result<void> decode(const Node& n, std::string_view path, std::vector<std::string>& out) {
  out.clear();
  if (n.IsNull()) return {};
  if (!n.IsSequence()) return type_error(n, path, "a list of strings");
  out.reserve(n.size());
  for (const Node& item : n) {
    std::string s;
    if (auto r = decode(item, path, s); !r) return r;
    out.push_back(std::move(s));
  }
  return {};
}

// A merge key (a plain <<, as in "<<: *base") would bring in another mapping's fields, which
// this reader does not do: ignored like an unknown key it would leave the record quietly without
// them (an upstream without its protocol is plain udp), so it is an error.
Result<void> refuse_merge_key(const Node& key, std::string_view path) {
  if (key.IsScalar() && key.Tag() == "?" && key.Scalar() == "<<") {
    return fail(reader_error(
        key, fmt::format("{}: merge keys (<<) are not supported; write the fields out", path)));
  }
  return {};
}

// Calls field(key, value) for every scalar key of a mapping but a merge key; other keys cannot
// name a field and are ignored like any unknown key. A null record stays at its defaults.
template <typename Field>
Result<void> for_each_field(const Node& n, std::string_view path, Field&& field) {
  if (n.IsNull()) return {};
  if (!n.IsMap()) return type_error(n, path, "a mapping");
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    if (auto r = refuse_merge_key(kv.first, path); !r) return r;
    if (auto r = field(kv.first.Scalar(), kv.second); !r) return r;
  }
  return {};
}

std::string join(std::string_view path, std::string_view key) {
  return fmt::format("{}.{}", path, key);
}

Result<void> decode_server(const Node& n, const std::string& path, BasicServerConfig& c) {
  return for_each_field(n, path, [&](const std::string& key, const Node& v) -> Result<void> {
    const std::string at = join(path, key);
    if (key == "addr") return decode(v, at, c.Addr);
    if (key == "protocol") return decode(v, at, c.Protocol);
    if (key == "socks5") return decode(v, at, c.Socks5);
    if (key == "insecure_skip_verify") return decode(v, at, c.InsecureSkipVerify);
    if (key == "deduplicate") return decode(v, at, c.Deduplicate);
    if (key == "max_concurrent_queries") return decode(v, at, c.MaxConcurrentQueries);
    if (key == "tcp") {
      c.TCP = {};
      return for_each_field(v, at, [&](const std::string& k, const Node& x) -> Result<void> {
        if (k == "idle_timeout") return decode(x, join(at, k), c.TCP.IdleTimeout);
        return {};
      });
    }
    if (key == "dot") {
      c.DoT = {};
      return for_each_field(v, at, [&](const std::string& k, const Node& x) -> Result<void> {
        if (k == "server_name") return decode(x, join(at, k), c.DoT.ServerName);
        if (k == "idle_timeout") return decode(x, join(at, k), c.DoT.IdleTimeout);
        return {};
      });
    }
    if (key == "doh") {
      c.DoH = {};
      return for_each_field(v, at, [&](const std::string& k, const Node& x) -> Result<void> {
        if (k == "url") return decode(x, join(at, k), c.DoH.URL);
        return {};
      });
    }
    if (key == "edns0") {
      c.EDNS0 = {};
      return for_each_field(v, at, [&](const std::string& k, const Node& x) -> Result<void> {
        if (k == "client_subnet") return decode(x, join(at, k), c.EDNS0.ClientSubnet);
        if (k == "overwrite_ecs") return decode(x, join(at, k), c.EDNS0.OverwriteECS);
        return {};
      });
    }
    if (key == "policies") {
      auto& p = c.Policies;
      p = {};
      return for_each_field(v, at, [&](const std::string& k, const Node& x) -> Result<void> {
        const std::string kat = join(at, k);
        if (k == "deny_unhandlable_types") return decode(x, kat, p.DenyUnhandlableTypes);
        if (k == "domain") return decode(x, kat, p.Domain);
        if (k == "deny_error_rcode") return decode(x, kat, p.DenyErrorRcode);
        if (k == "check_cname") return decode(x, kat, p.CheckCNAME);
        if (k == "deny_empty_ip_reply") return decode(x, kat, p.DenyEmptyIPReply);
        if (k == "ip") return decode(x, kat, p.IP);
        return {};
      });
    }
    return {};
  });
}

Result<void> decode_upstreams(const Node& n, Config& c) {
  c.Upstream.clear();
  if (n.IsNull()) return {};
  if (!n.IsMap()) return type_error(n, "upstream", "a mapping of upstream names");
  for (const auto& kv : n) {
    if (auto r = refuse_merge_key(kv.first, "upstream"); !r) return r;
    std::string name;
    if (auto r = decode(kv.first, "upstream key", name); !r) return r;
    std::shared_ptr<BasicServerConfig> server;
    if (!kv.second.IsNull()) {
      server = std::make_shared<BasicServerConfig>();
      if (auto r = decode_server(kv.second, join("upstream", name), *server); !r) return r;
    }
    c.Upstream.insert_or_assign(std::move(name), std::move(server));
  }
  return {};
}

Result<void> decode_config(const Node& root, Config& c) {
  return for_each_field(root, "config", [&](const std::string& key, const Node& v) -> Result<void> {
    if (key == "dispatcher") {
      c.Dispatcher = {};
      return for_each_field(v, key, [&](const std::string& k, const Node& x) -> Result<void> {
        if (k == "bind") return decode(x, "dispatcher.bind", c.Dispatcher.Bind);
        return {};
      });
    }
    if (key == "upstream") return decode_upstreams(v, c);
    if (key == "ca") {
      c.CA = {};
      return for_each_field(v, key, [&](const std::string& k, const Node& x) -> Result<void> {
        if (k == "path") return decode(x, "ca.path", c.CA.Path);
        return {};
      });
    }
    return {};
  });
}

}  // namespace

Result<std::shared_ptr<Config>> LoadConfig(std::string_view text) {
  auto cfg = std::make_shared<Config>();
  try {
    const Node root = YAML::Load(std::string(text));
    if (auto r = decode_config(root, *cfg); !r) return fail(r.error());
  } catch (const std::exception& e) {
    // The reader reports syntax errors (and its nesting limit) by throwing.
    return fail(Error(e.what()));
  }
  return cfg;
}

}  // namespace zelvan::dispatcher
