#include "userspace/registry.hpp"

#include <utility>

namespace orvanel_nuvrel::detail {

std::shared_ptr<WireGuardGo> UserspaceRegistry::find(std::string_view ifname) const {
  const std::lock_guard lock(mutex_);
  const auto found = devices_.find(ifname);
  return found == devices_.end() ? nullptr : found->second;
}

void UserspaceRegistry::add(std::shared_ptr<WireGuardGo> device) {
  const std::lock_guard lock(mutex_);
  std::string name = device->ifname();
  devices_.insert_or_assign(std::move(name), std::move(device));
}

std::shared_ptr<WireGuardGo> UserspaceRegistry::take(std::string_view ifname) {
  const std::lock_guard lock(mutex_);
  const auto found = devices_.find(ifname);
  if (found == devices_.end()) return nullptr;
  auto device = std::move(found->second);
  devices_.erase(found);
  return device;
}

std::vector<std::string> UserspaceRegistry::names() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [name, device] : devices_) names.push_back(name);
  return names;
}

std::size_t UserspaceRegistry::live_count() const {
  const std::lock_guard lock(mutex_);
  std::size_t live = 0;
  for (const auto& [name, device] : devices_)
    if (!device->exited()) ++live;
  return live;
}

}  // namespace orvanel_nuvrel::detail
