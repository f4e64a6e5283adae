#pragma once

// The interfaces this process serves through wireguard-go, by name, each
// with its one handle (this run's child or an earlier run's, adopted). The
// userspace backend owns it; dropping it (at the end of the process) ends
// every child of this run.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "userspace/wireguard_go.hpp"

namespace orvanel_nuvrel::detail {

class UserspaceRegistry {
 public:
  std::shared_ptr<WireGuardGo> find(std::string_view ifname) const;
  void add(std::shared_ptr<WireGuardGo> device);
  // Takes the device out; the caller ends it.
  std::shared_ptr<WireGuardGo> take(std::string_view ifname);
  std::vector<std::string> names() const;
  // The devices whose process still runs.
  std::size_t live_count() const;

  // Held by a create from the look-up until the new device is registered,
  // so that two creates of one name never start two children. Apart from
  // `mutex_`, which reads take and which is never held while a child starts.
  std::mutex& creation_mutex() { return creation_mutex_; }

 private:
  mutable std::mutex mutex_;
  std::mutex creation_mutex_;
  std::map<std::string, std::shared_ptr<WireGuardGo>, std::less<>> devices_;
};

}  // namespace orvanel_nuvrel::detail
