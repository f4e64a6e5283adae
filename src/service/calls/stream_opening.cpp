#include "service/calls/stream_opening.hpp"

#include <utility>

#include "service/calls/handlers.hpp"
#include "service/logging/logging.hpp"

namespace kestrune::service {

std::expected<std::shared_ptr<StatisticsCollector>, CallStatus> open_statistics_stream(
    orvanel_nuvrel::HostContext& host, const client::ReadInterfaceDataRequest& request,
    std::shared_ptr<CollectorClock> clock, StreamSink& sink, std::chrono::seconds period) {
  const auto& name = request.interface_name();
  if (auto refused = refuse_bad_name(name)) return std::unexpected(std::move(*refused));
  SERVICE_DEBUG("Received a request to start a new network usage stats data stream for interface {}", name);
  // Opened here, entered only once the stream is certain: the name and
  // command checks log outside it; the spawn line and the collector inside.
  const Span span("read_interface_data", Level::Info, {{"interface_name", name}});
  auto api = setup_wireguard_api(host, name);
  if (!api) return std::unexpected(api.error());
  const SpanGuard entered(span);
  auto collector = std::make_shared<StatisticsCollector>(
      std::move(clock), sink, name, [api = std::move(*api)] { return api.read_interface_data(); }, period,
      current_span_context());
  SERVICE_INFO("Spawning statistics collector task for interface {}", name);
  return collector;
}

}  // namespace kestrune::service
