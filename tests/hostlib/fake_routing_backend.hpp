#pragma once

// A RoutingBackend that keeps one device's state in memory and records
// every call as a line of text, for asserting order and arguments.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "routing_backend.hpp"

namespace hostlib_test {

class FakeRoutingBackend : public orvanel_nuvrel::detail::RoutingBackend {
 public:
  using IpVersion = orvanel_nuvrel::netlink::IpVersion;
  using Error = orvanel_nuvrel::netlink::NetlinkTransportError;
  template <class T>
  using Result = orvanel_nuvrel::netlink::Result<T>;

  explicit FakeRoutingBackend(std::string src_valid_mark_path) : path_(std::move(src_valid_mark_path)) {}

  Result<orvanel_nuvrel::Host> get_host(std::string_view ifname) override {
    const std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("get_host {}", ifname));
    return hosts_[std::string(ifname)];
  }
  Result<void> set_host(std::string_view ifname, const orvanel_nuvrel::Host& host) override {
    const std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("set_host {} fwmark={}", ifname, host.fwmark ? std::to_string(*host.fwmark) : "-"));
    hosts_[std::string(ifname)] = host;
    return {};
  }
  Result<void> add_route(std::string_view ifname, const orvanel_nuvrel::IpAddrMask& destination,
                         std::optional<std::uint32_t> table) override {
    const std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("add_route {} {} table={}", ifname, destination.display(),
                                 table ? std::to_string(*table) : "main"));
    if (on_add_route) on_add_route(destination, table);
    if (fail_add_route) return std::unexpected(Error(Error::Kind::AddRouteFailed));
    return {};
  }
  Result<void> add_fwmark_rule(IpVersion version, std::uint32_t fwmark) override {
    return record(fmt::format("add_fwmark_rule {} {}", name(version), fwmark), Error::Kind::AddRuleFailed);
  }
  Result<void> add_main_table_rule(IpVersion version) override {
    return record(fmt::format("add_main_table_rule {}", name(version)), Error::Kind::AddRuleFailed);
  }
  Result<void> delete_fwmark_rules(IpVersion version, std::uint32_t fwmark) override {
    return record(fmt::format("delete_fwmark_rules {} {}", name(version), fwmark), Error::Kind::DeleteRuleFailed);
  }
  Result<void> delete_main_table_rule(IpVersion version) override {
    return record(fmt::format("delete_main_table_rule {}", name(version)), Error::Kind::DeleteRuleFailed);
  }
  std::string src_valid_mark_path() const override { return path_; }

  void set_device(const std::string& ifname, orvanel_nuvrel::Host host) {
    const std::lock_guard lock(mutex_);
    hosts_[ifname] = std::move(host);
  }
  orvanel_nuvrel::Host device(const std::string& ifname) {
    const std::lock_guard lock(mutex_);
    return hosts_[ifname];
  }
  std::vector<std::string> calls() {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

  // The call (by its recorded text) that should fail, if any.
  std::string fail_call;
  bool fail_add_route = false;
  std::function<void(const orvanel_nuvrel::IpAddrMask&, std::optional<std::uint32_t>)> on_add_route;

 private:
  static const char* name(IpVersion version) { return version == IpVersion::IPv4 ? "v4" : "v6"; }
  Result<void> record(std::string call, Error::Kind failure) {
    const std::lock_guard lock(mutex_);
    const bool fail = call == fail_call;
    calls_.push_back(std::move(call));
    if (fail) return std::unexpected(Error(failure));
    return {};
  }

  std::mutex mutex_;
  std::string path_;
  std::map<std::string, orvanel_nuvrel::Host> hosts_;
  std::vector<std::string> calls_;
};

}  // namespace hostlib_test
