#pragma once

// The CreateInterface request for a parsed configuration file.

#include <string>

#include "client.pb.h"
#include "ctl/config_file.hpp"

namespace kestrune::ctl {

// Addresses and DNS entries joined with "," as the daemon splits them; `dns`
// is sent only when the file names at least one entry.
client::CreateInterfaceRequest create_request(const InterfaceFile& file, const std::string& interface_name);

// Overwrites the request's private and preshared keys with zeros, once it
// has been sent: protobuf frees its strings without wiping them.
void wipe_keys(client::CreateInterfaceRequest& request);

}  // namespace kestrune::ctl
