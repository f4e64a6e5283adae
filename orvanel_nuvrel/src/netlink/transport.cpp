// Which transport this thread's exchanges use.

#include "netlink/transport.hpp"

namespace orvanel_nuvrel::netlink {
namespace {

thread_local Transport* overriding_transport = nullptr;

}  // namespace

Transport& active_transport() { return overriding_transport != nullptr ? *overriding_transport : kernel_transport(); }

// Keeps the override that was in force before, so that nested overrides on one thread unwind in
// order. Only the address of `transport` is held, so it must outlive this object.
TransportOverride::TransportOverride(Transport& transport) : previous_(overriding_transport) {
  overriding_transport = &transport;
}

TransportOverride::~TransportOverride() { overriding_transport = previous_; }
}  // namespace orvanel_nuvrel::netlink
