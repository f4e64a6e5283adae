// DNS servers and search domains handed to the system resolver through
// resolvconf, registered under the interface's name.

#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "orvanel_nuvrel/host_operations/dns.hpp"
#include "orvanel_nuvrel/host_operations/validation.hpp"
#include "orvanel_nuvrel/log.hpp"
#include "orvanel_nuvrel/model/debug_format.hpp"
#include "process/child_process.hpp"

namespace orvanel_nuvrel {
namespace {

constexpr std::string_view log_target = "orvanel_nuvrel::utils";
const std::string resolvconf = "resolvconf";
constexpr std::string_view set_dns_failure =
    "Failed to execute resolvconf command while setting DNS servers and search domains: ";

std::string debug_args(const std::vector<std::string>& args) {
  return debug_list(args, [](const std::string& arg) { return debug_quote(arg); });
}

// A resolvconf that outlived its limit fails like one that exited badly;
// any other failure to feed or wait for it is the system error.
WireGuardApiError set_dns_failure_of(const detail::ChildFailure& failure) {
  // The system error is asked for only once a timeout has been ruled out.
  if (failure.timed_out())
    return WireGuardApiError::dns_error(std::string(set_dns_failure) + failure.describe(resolvconf));
  return WireGuardApiError::command_execution_failed(failure.os_error());
}

// The name is checked first, so when both inputs are bad only the name is reported.
ApiResult validate_dns_input(std::string_view ifname, const std::vector<std::string>& search_domains) {
  if (auto valid = validate_interface_name(ifname); !valid) return valid;
  return validate_search_domains(search_domains);
}

}  // namespace

// Works in a fixed order: validate, spawn, write the nameservers and then the search domains,
// close the pipe, wait for the exit status. The first failure returns at once, and nothing here
// rolls back what resolvconf may already have done.
ApiResult set_dns(std::string_view ifname, const std::vector<IpAddr>& nameservers,
                  const std::vector<std::string>& search_domains, std::chrono::milliseconds time_limit) {
  // Refused before anything is started: these texts become resolvconf's
  // arguments and input.
  if (auto valid = validate_dns_input(ifname, search_domains); !valid) return valid;

  ORVANEL_DEBUG(log_target, "Starting DNS servers configuration for interface {}, DNS: {}, search domains: {}", ifname,
                debug_list(nameservers, [](const IpAddr& address) { return address.debug(); }),
                debug_list(search_domains, [](const std::string& domain) { return debug_quote(domain); }));

  // The record is filed under the interface name, which is the key clear_dns later deletes by. The
  // 0 after -m is its metric.
  std::vector<std::string> args = {"-a", std::string(ifname), "-m", "0"};
  // Without search domains the record is marked exclusive, so resolvconf prefers its servers over
  // those of other interfaces.
  if (search_domains.empty()) args.emplace_back("-x");
  ORVANEL_DEBUG(log_target, "Executing command resolvconf with args: {}", debug_args(args));

  // The child's output is inherited, so its own messages go to this process's streams and do not
  // appear in the returned error.
  auto child =
      detail::ChildProcess::spawn(resolvconf, args, detail::ChildStdin::Pipe, detail::ChildOutput::Inherit, time_limit);
  if (!child)
    return std::unexpected(WireGuardApiError::dns_error(std::string(set_dns_failure) + child.error().display()));
  ORVANEL_DEBUG(log_target,
                "Command resolvconf spawned successfully, proceeding with writing nameservers and search domains to "
                "its stdin");

  // On a failed write the pipe closes and the child is reaped by its owner
  // going out of scope; its exit status is not looked at.
  for (const auto& address : nameservers) {
    const std::string text = address.display();
    ORVANEL_DEBUG(log_target, "Adding nameserver entry: {}", text);
    if (auto written = child->write_stdin("nameserver " + text + "\n"); !written)
      return std::unexpected(set_dns_failure_of(written.error()));
  }
  for (const auto& domain : search_domains) {
    ORVANEL_DEBUG(log_target, "Adding search domain entry: {}", domain);
    // The line feed ends the entry. Validation has already refused white space inside a domain, so
    // one domain cannot turn into several lines; an empty domain passes and is written as a bare
    // "search ".
    if (auto written = child->write_stdin("search " + domain + "\n"); !written)
      return std::unexpected(set_dns_failure_of(written.error()));
  }

  // resolvconf reads its input to the end, so the pipe must close before the wait. Left open, the
  // child would sit waiting for more while this side waits for it.
  child->close_stdin();
  ORVANEL_DEBUG(log_target, "Waiting for resolvconf command to finish");
  auto status = child->wait();
  if (!status) return std::unexpected(set_dns_failure_of(status.error()));
  // Here the wait itself worked but the child ended badly, so the error carries its exit status.
  if (!status->success())
    return std::unexpected(WireGuardApiError::dns_error(std::string(set_dns_failure) + status->display()));
  ORVANEL_DEBUG(log_target, "DNS servers and search domains set successfully for interface {}", ifname);
  return {};
}

// Deletes the record set_dns registered, so it needs the same interface name. No input has to be
// fed, so one call runs the child to its end.
ApiResult clear_dns(std::string_view ifname, std::chrono::milliseconds time_limit) {
  if (auto valid = validate_interface_name(ifname); !valid) return valid;

  ORVANEL_DEBUG(log_target, "Removing DNS configuration for interface {}", ifname);
  // With -f, openresolv ignores an interface that has no record, so clearing twice is not an
  // error.
  const std::vector<std::string> args = {"-d", std::string(ifname), "-f"};
  ORVANEL_DEBUG(log_target, "Executing resolvconf with args: {}", debug_args(args));

  auto output = detail::ChildProcess::run_captured(resolvconf, args, time_limit);
  if (!output) return std::unexpected(detail::command_failure(resolvconf, output.error()));
  if (!output->status.success()) {
    // The captured output may not be valid UTF-8, so both streams are converted lossily for the
    // error.
    return std::unexpected(WireGuardApiError::command_execution_error(
        kestrune::base::utf8_lossy(output->stdout_bytes), kestrune::base::utf8_lossy(output->stderr_bytes)));
  }
  ORVANEL_DEBUG(log_target, "DNS configuration removed successfully for interface {}", ifname);
  return {};
}

}  // namespace orvanel_nuvrel
