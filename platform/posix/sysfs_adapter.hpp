#pragma once
// How the posix backend describes one Linux interface as an Adapter, from the attributes that
// the kernel publishes under /sys/class/net/<name>. A separate piece so that tests can hand it
// a made-up tree.

#include <filesystem>
#include <string_view>

#include "platform/adapters.hpp"

namespace zelvan::platform::posix {

// class_net is normally /sys/class/net. Missing or unreadable attributes leave the defaults
// (status unknown, type other, no hardware address).
Adapter read_sysfs_adapter(const std::filesystem::path& class_net, std::string_view name);

}  // namespace zelvan::platform::posix
