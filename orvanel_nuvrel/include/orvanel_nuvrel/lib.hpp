#pragma once

// The public surface of the WireGuard host library.

#include "orvanel_nuvrel/dependencies.hpp"
#include "orvanel_nuvrel/error.hpp"
#include "orvanel_nuvrel/host.hpp"
#include "orvanel_nuvrel/key.hpp"
#include "orvanel_nuvrel/log.hpp"
#include "orvanel_nuvrel/net.hpp"
#include "orvanel_nuvrel/netlink.hpp"
#include "orvanel_nuvrel/utils.hpp"
#include "orvanel_nuvrel/wgapi_linux.hpp"
