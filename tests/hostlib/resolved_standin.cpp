// A stand-in for systemd-resolved's D-Bus manager on a private bus: it owns
// org.freedesktop.resolve1, takes the per-link calls the daemon makes and
// writes each as one line to a log file, and refuses the one method it is
// told to refuse with the error resolved sends when polkit says no.
//
//   resolved_standin BUS_ADDRESS LOG_FILE [REFUSED_METHOD]
//
// It prints "ready" once it owns the name and serves until it is killed.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::FILE* log_file = nullptr;
std::string refused;

int refuse_or_log(const char* method, const std::string& line, sd_bus_error* error) {
  if (refused == method) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Access denied");
  std::fprintf(log_file, "%s%s\n", method, line.c_str());
  std::fflush(log_file);
  return 0;
}

int set_link_dns(sd_bus_message* message, void*, sd_bus_error* error) {
  int ifindex = 0;
  int result = sd_bus_message_read(message, "i", &ifindex);
  if (result < 0) return result;
  std::string line = " " + std::to_string(ifindex);
  result = sd_bus_message_enter_container(message, 'a', "(iay)");
  if (result < 0) return result;
  while ((result = sd_bus_message_enter_container(message, 'r', "iay")) > 0) {
    int family = 0;
    const void* bytes = nullptr;
    size_t size = 0;
    if ((result = sd_bus_message_read(message, "i", &family)) < 0) return result;
    if ((result = sd_bus_message_read_array(message, 'y', &bytes, &size)) < 0) return result;
    char text[INET6_ADDRSTRLEN] = {};
    const bool sized = (family == AF_INET && size == 4) || (family == AF_INET6 && size == 16);
    if (!sized || inet_ntop(family, bytes, text, sizeof text) == nullptr) return -EINVAL;
    line += " " + std::to_string(family) + ":" + text;
    if ((result = sd_bus_message_exit_container(message)) < 0) return result;
  }
  if (result < 0) return result;
  if ((result = sd_bus_message_exit_container(message)) < 0) return result;
  if ((result = refuse_or_log("SetLinkDNS", line, error)) < 0) return result;
  return sd_bus_reply_method_return(message, "");
}

int set_link_domains(sd_bus_message* message, void*, sd_bus_error* error) {
  int ifindex = 0;
  int result = sd_bus_message_read(message, "i", &ifindex);
  if (result < 0) return result;
  std::string line = " " + std::to_string(ifindex);
  result = sd_bus_message_enter_container(message, 'a', "(sb)");
  if (result < 0) return result;
  const char* domain = nullptr;
  int routing_only = 0;
  while ((result = sd_bus_message_read(message, "(sb)", &domain, &routing_only)) > 0)
    line += std::string(" ") + domain + ":" + (routing_only ? "routing" : "search");
  if (result < 0) return result;
  if ((result = sd_bus_message_exit_container(message)) < 0) return result;
  if ((result = refuse_or_log("SetLinkDomains", line, error)) < 0) return result;
  return sd_bus_reply_method_return(message, "");
}

int set_link_default_route(sd_bus_message* message, void*, sd_bus_error* error) {
  int ifindex = 0;
  int enable = 0;
  int result = sd_bus_message_read(message, "ib", &ifindex, &enable);
  if (result < 0) return result;
  if ((result = refuse_or_log("SetLinkDefaultRoute", " " + std::to_string(ifindex) + (enable ? " true" : " false"),
                              error)) < 0)
    return result;
  return sd_bus_reply_method_return(message, "");
}

int revert_link(sd_bus_message* message, void*, sd_bus_error* error) {
  int ifindex = 0;
  int result = sd_bus_message_read(message, "i", &ifindex);
  if (result < 0) return result;
  if ((result = refuse_or_log("RevertLink", " " + std::to_string(ifindex), error)) < 0) return result;
  return sd_bus_reply_method_return(message, "");
}

const sd_bus_vtable manager_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", set_link_dns, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", set_link_domains, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", set_link_default_route, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RevertLink", "i", "", revert_link, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  log_file = std::fopen(argv[2], "a");
  if (log_file == nullptr) return 3;
  if (argc > 3) refused = argv[3];
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, argv[1]) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0)
    return 4;
  if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager",
                               manager_vtable, nullptr) < 0)
    return 5;
  if (sd_bus_request_name(bus, "org.freedesktop.resolve1", 0) < 0) return 6;
  std::printf("ready\n");
  std::fflush(stdout);
  while (true) {
    const int processed = sd_bus_process(bus, nullptr);
    if (processed < 0) return 7;
    if (processed > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) return 8;
  }
}
