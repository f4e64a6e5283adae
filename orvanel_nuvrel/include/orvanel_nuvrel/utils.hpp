#pragma once

// The host library's utilities: peer routing, DNS through resolvconf and the
// checks of client-supplied texts.

#include "orvanel_nuvrel/dns.hpp"
#include "orvanel_nuvrel/routing.hpp"
#include "orvanel_nuvrel/validation.hpp"
