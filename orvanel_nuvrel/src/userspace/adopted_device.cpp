#include "userspace/adopted_device.hpp"

#include <unistd.h>

#include "orvanel_nuvrel/log.hpp"
#include "userspace/followed_output.hpp"

namespace orvanel_nuvrel::detail {
namespace {

constexpr std::string_view log_target = "orvanel_nuvrel::wgapi_linux";

}  // namespace

void AdoptedWireGuardGo::let_go(std::chrono::milliseconds grace) {
  if (!process_.wait_for_exit(SteadyClock::now() + grace)) {
    ORVANEL_WARN(log_target, "wireguard-go of an earlier run (pid {}) outlived interface {} by {} ms; it is killed",
                 process_.pid(), ifname_, grace.count());
    process_.kill();
    process_.wait_for_exit(SteadyClock::now() + grace);
  }
  ::unlink(wireguard_go_output_path(ifname_).c_str());
}

}  // namespace orvanel_nuvrel::detail
