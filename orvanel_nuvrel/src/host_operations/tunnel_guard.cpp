// A full tunnel's nftables table through libnftables: one JSON batch for
// the whole table (one transaction: all of it or nothing), one to delete
// it. JSON rather than nft's own syntax, whose table names cannot hold
// every character an interface name may. The library is loaded at the
// first batch (host_operations/nftables_library.hpp); one that cannot be
// loaded fails the batch as a kernel without nf_tables does.

#include "orvanel_nuvrel/host_operations/tunnel_guard.hpp"

#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6.h>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "host_operations/nftables_guard.hpp"
#include "netlink/address_list.hpp"

namespace orvanel_nuvrel {
namespace {

using detail::NftablesFunctions;
using detail::NftablesLoad;

constexpr std::string_view table_prefix = "kestrune-";

// A JSON string literal, quotes included.
std::string json_string(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      quoted += fmt::format("\\u{:04x}", byte);
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string_view family_of(netlink::IpVersion version) { return version == netlink::IpVersion::IPv4 ? "ip" : "ip6"; }

struct Priorities {
  int raw;
  int mangle;
};

Priorities priorities_of(netlink::IpVersion version) {
  if (version == netlink::IpVersion::IPv4) return {NF_IP_PRI_RAW, NF_IP_PRI_MANGLE};
  return {NF_IP6_PRI_RAW, NF_IP6_PRI_MANGLE};
}

// The family and table every chain and rule names.
std::string table_fields(std::string_view ifname, netlink::IpVersion version) {
  return fmt::format(R"("family":"{}","table":{})", family_of(version), json_string(guard_table_name(ifname)));
}

std::string chain_command(std::string_view ifname, netlink::IpVersion version, std::string_view chain,
                          std::string_view hook, int priority) {
  return fmt::format(
      R"({{"add":{{"chain":{{{},"name":"{}","type":"filter","hook":"{}","prio":{},"policy":"accept"}}}}}})",
      table_fields(ifname, version), chain, hook, priority);
}

std::string rule_command(std::string_view ifname, netlink::IpVersion version, std::string_view chain,
                         std::string_view expressions) {
  return fmt::format(R"({{"add":{{"rule":{{{},"chain":"{}","expr":[{}]}}}}}})", table_fields(ifname, version), chain,
                     expressions);
}

// One libnftables context for one batch; its output and errors are kept,
// never printed.
class NftContext {
 public:
  explicit NftContext(const NftablesFunctions& nft)
      : nft_(nft), context_(nft.ctx_new(NFT_CTX_DEFAULT), Free{nft.ctx_free}) {
    if (!context_) return;
    nft_.ctx_output_set_flags(context_.get(), NFT_CTX_OUTPUT_JSON);
    nft_.ctx_buffer_output(context_.get());
    nft_.ctx_buffer_error(context_.get());
  }

  // The error text libnftables gave, or none.
  std::expected<void, std::string> run(const std::string& batch) {
    if (!context_) return std::unexpected(std::string("cannot set up libnftables"));
    if (nft_.run_cmd_from_buffer(context_.get(), batch.c_str()) == 0) return {};
    return std::unexpected(error_text());
  }

 private:
  struct Free {
    decltype(NftablesFunctions::ctx_free) ctx_free;
    void operator()(nft_ctx* context) const { ctx_free(context); }
  };

  // On one line: libnftables ends each message with a newline.
  std::string error_text() const {
    const char* buffer = nft_.ctx_get_error_buffer(context_.get());
    std::string text;
    for (const char* c = buffer; c != nullptr && *c != '\0'; ++c) text += *c == '\n' ? ' ' : *c;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text.empty() ? "libnftables gave no reason" : text;
  }

  const NftablesFunctions& nft_;
  std::unique_ptr<nft_ctx, Free> context_;
};

WireGuardApiError nftables_failure(std::string_view what, std::string_view reason) {
  return WireGuardApiError::netlink_error(fmt::format("nftables: {}: {}", what, reason));
}

class NftablesGuard : public TunnelGuard {
 public:
  NftablesGuard(netlink::Transport& transport, std::function<NftablesLoad()> load)
      : transport_(transport), load_(std::move(load)) {}

  ApiResult add(std::string_view ifname, netlink::IpVersion version, std::uint32_t fwmark,
                GuardTableWrite write) override {
    auto addresses = netlink::list_link_addresses(transport_, ifname);
    if (!addresses) return std::unexpected(WireGuardApiError::netlink_error(addresses.error().display()));
    auto ran = run(guard_table_batch(ifname, version, fwmark, *addresses, write));
    if (!ran) return std::unexpected(nftables_failure("cannot add table " + guard_table_name(ifname), ran.error()));
    return {};
  }

  ApiResult remove(std::string_view ifname, netlink::IpVersion version) override {
    if (!present(ifname, version)) return {};
    auto ran = run(guard_table_deletion(ifname, version));
    if (!ran) return std::unexpected(nftables_failure("cannot delete table " + guard_table_name(ifname), ran.error()));
    return {};
  }

  bool present(std::string_view ifname, netlink::IpVersion version) override {
    const std::string listing = fmt::format(R"({{"nftables":[{{"list":{{"table":{{"family":"{}","name":{}}}}}}}]}})",
                                            family_of(version), json_string(guard_table_name(ifname)));
    return run(listing).has_value();
  }

 private:
  // One batch at a time in this process: libnftables is not documented as
  // safe to use from several threads at once, even with a context each.
  std::expected<void, std::string> run(const std::string& batch) {
    static std::mutex batches;
    const std::lock_guard one_at_a_time(batches);
    const auto nft = load_();
    if (!nft) return std::unexpected(nft.error());
    return NftContext(*nft).run(batch);
  }

  netlink::Transport& transport_;
  std::function<NftablesLoad()> load_;
};

}  // namespace

std::string guard_table_name(std::string_view ifname) { return fmt::format("{}{}", table_prefix, ifname); }

std::string guard_table_batch(std::string_view ifname, netlink::IpVersion version, std::uint32_t fwmark,
                              const std::vector<IpAddr>& addresses, GuardTableWrite write) {
  const std::string_view family = family_of(version);
  const Priorities priority = priorities_of(version);
  const std::string table =
      fmt::format(R"({{"table":{{"family":"{}","name":{}}}}})", family, json_string(guard_table_name(ifname)));
  std::vector<std::string> commands;
  // "add" leaves a table that is there as it is, so that the deletion after
  // it finds one either way.
  if (write == GuardTableWrite::Replace) {
    commands.push_back(fmt::format(R"({{"add":{}}})", table));
    commands.push_back(fmt::format(R"({{"delete":{}}})", table));
  }
  commands.push_back(fmt::format(R"({{"create":{}}})", table));

  commands.push_back(chain_command(ifname, version, "preraw", "prerouting", priority.raw));
  for (const auto& address : addresses) {
    if (address.is_v4() != (version == netlink::IpVersion::IPv4)) continue;
    commands.push_back(rule_command(
        ifname, version, "preraw",
        fmt::format(
            R"({{"match":{{"op":"!=","left":{{"meta":{{"key":"iifname"}}}},"right":{}}}}},)"
            R"({{"match":{{"op":"==","left":{{"payload":{{"protocol":"{}","field":"daddr"}}}},"right":"{}"}}}},)"
            R"({{"match":{{"op":"!=","left":{{"fib":{{"result":"type","flags":["saddr"]}}}},"right":"local"}}}},)"
            R"({{"drop":null}})",
            json_string(ifname), family, address.display())));
  }

  commands.push_back(chain_command(ifname, version, "premangle", "prerouting", priority.mangle));
  commands.push_back(rule_command(ifname, version, "premangle",
                                  R"({"match":{"op":"==","left":{"meta":{"key":"l4proto"}},"right":"udp"}},)"
                                  R"({"mangle":{"key":{"meta":{"key":"mark"}},"value":{"ct":{"key":"mark"}}}})"));

  commands.push_back(chain_command(ifname, version, "postmangle", "postrouting", priority.mangle));
  commands.push_back(rule_command(
      ifname, version, "postmangle",
      fmt::format(R"({{"match":{{"op":"==","left":{{"meta":{{"key":"l4proto"}}}},"right":"udp"}}}},)"
                  R"({{"match":{{"op":"==","left":{{"meta":{{"key":"mark"}}}},"right":{}}}}},)"
                  R"({{"mangle":{{"key":{{"ct":{{"key":"mark"}}}},"value":{{"meta":{{"key":"mark"}}}}}}}})",
                  fwmark)));

  return fmt::format(R"({{"nftables":[{}]}})", fmt::join(commands, ","));
}

std::string guard_table_deletion(std::string_view ifname, netlink::IpVersion version) {
  return fmt::format(R"({{"nftables":[{{"delete":{{"table":{{"family":"{}","name":{}}}}}}}]}})", family_of(version),
                     json_string(guard_table_name(ifname)));
}

std::unique_ptr<TunnelGuard> nftables_tunnel_guard(netlink::Transport& transport) {
  return detail::nftables_tunnel_guard(transport, detail::process_nftables);
}

std::unique_ptr<TunnelGuard> detail::nftables_tunnel_guard(netlink::Transport& transport,
                                                           std::function<NftablesLoad()> load) {
  return std::make_unique<NftablesGuard>(transport, std::move(load));
}

}  // namespace orvanel_nuvrel
