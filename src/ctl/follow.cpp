#include "ctl/follow.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>

#include "ctl/daemon_calls.hpp"
#include "ctl/exit_status.hpp"
#include "ctl/output.hpp"
#include "ctl/rates.hpp"
#include "ctl/show_format.hpp"

namespace kestrune::ctl {

client::InterfaceData ChangeFilter::changed(const client::InterfaceData& update) {
  client::InterfaceData out;
  out.set_listen_port(update.listen_port());
  for (const auto& peer : update.peers()) {
    auto [known, added] = last_.try_emplace(peer.public_key(), peer);
    if (!added && google::protobuf::util::MessageDifferencer::Equals(known->second, peer)) continue;
    known->second = peer;
    *out.add_peers() = peer;
  }
  return out;
}

int follow(DaemonCalls& daemon, const ShowOptions& options) {
  grpc::ClientContext context;
  const Interrupt::Call call(daemon.interrupt(), context);
  auto reader = daemon.read_interface_data(context, options.name);
  const bool colour = !options.json && colour_wanted();
  RateTracker tracker;
  ChangeFilter filter;
  client::InterfaceData update;
  bool baseline = true;
  WriteResult written = WriteResult::Written;
  while (written == WriteResult::Written && reader->Read(&update)) {
    const auto rates = tracker.record(update, std::chrono::steady_clock::now());
    const auto changes = filter.changed(update);
    // The first message is what was just shown; a period without change
    // prints nothing.
    if (std::exchange(baseline, false) || changes.peers_size() == 0) continue;
    const PeerRates* shown_rates = options.rates ? &rates : nullptr;
    const auto now = unix_now();
    written =
        write_output(options.json ? format_update_json(options.name, changes, now, shown_rates)
                                  : fmt::format("\n{}\n{}", format_update_time(now),
                                                format_update_text(options.name, changes, now, colour, shown_rates)));
  }
  if (written != WriteResult::Written) {
    context.TryCancel();
    return exit_status_after(written);
  }
  const auto status = reader->Finish();
  // Ctrl-C ends following as planned, like the end of a pipe's reader.
  if (daemon.interrupt().interrupted()) return exit_success;
  if (!status.ok()) return daemon.failed(status);
  complain(
      fmt::format("the daemon ended the updates of {}: the tunnel was removed or can no longer be read", options.name));
  return exit_failure;
}

}  // namespace kestrune::ctl
