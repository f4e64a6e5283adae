/*
 * Holds one process-wide backend choice in an atomic, Automatic until set, so threads may read and
 * replace it concurrently.
 */
#include "orvanel_nuvrel/backend.hpp"

#include <atomic>

namespace orvanel_nuvrel {
namespace {

std::atomic<WireGuardBackend> chosen_backend{WireGuardBackend::Automatic};

}  // namespace

void set_wireguard_backend(WireGuardBackend backend) { chosen_backend.store(backend); }

WireGuardBackend wireguard_backend() { return chosen_backend.load(); }

}  // namespace orvanel_nuvrel
