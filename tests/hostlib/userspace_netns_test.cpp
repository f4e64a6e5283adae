// Interfaces served by a real wireguard-go on this host's kernel (TUN only),
// through the WireGuardApi: run by in_private_run.sh in private network and
// mount namespaces, so links, rules and the control sockets under /run are
// the test's own. `wg`, `ip` and /proc are the independent readers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unix_socket.hpp"
#include "commands.hpp"
#include "fixtures.hpp"
#include "namespace_guard.hpp"
#include "orvanel_nuvrel/backend.hpp"
#include "orvanel_nuvrel/host_context.hpp"
#include "orvanel_nuvrel/wgapi_linux.hpp"
#include "process/child_process.hpp"
#include "support/log_recorder.hpp"
#include "support/scoped_env.hpp"
#include "tunnels/kernel_backend.hpp"
#include "tunnels/system_resolver.hpp"
#include "tunnels/userspace_backend.hpp"

namespace {

using orvanel_nuvrel::BackendChoice;
using orvanel_nuvrel::InterfaceConfiguration;
using orvanel_nuvrel::IpAddrMask;
using orvanel_nuvrel::Key;
using orvanel_nuvrel::Peer;
using orvanel_nuvrel::SocketAddr;
using orvanel_nuvrel::WireGuardApi;
using Level = orvanel_nuvrel::log::Severity;
using hostlib_test::contains;
using hostlib_test::KeyPair;
using hostlib_test::make_keys;
using hostlib_test::net;
using hostlib_test::run;
using hostlib_test::trimmed;
using hostlib_test::try_run;
using orvanel_nuvrel::detail::ChildOutput;
using orvanel_nuvrel::detail::ChildProcess;
using orvanel_nuvrel::detail::ChildStdin;

constexpr std::string_view api_target = "orvanel_nuvrel::wgapi_linux";

// Reads to the end of the stream instead of asking for the size, since files under /proc report a
// size of 0. Binary mode keeps the NUL bytes that cmdline and environ contain. A file that cannot
// be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A child that has died but was not waited for keeps its /proc entry, so false means that it was
// reaped too, not just that it ended.
bool process_exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// The processes whose parent is this one, found through /proc.
std::vector<pid_t> children() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the entries named by a number are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    // The second field of stat is the program's name in parentheses, which may itself hold spaces
    // or parentheses, so the search runs from the end: in "12 (a) b) S 7" the last one closes the
    // name. A process that ended since the listing gives no text and is skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Skips the parenthesis and the space after it, which leaves the state and then the parent's
    // pid.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid()) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// Relies on ip failing for a name that has no link.
bool link_exists(const std::string& name) { return try_run({"ip", "link", "show", "dev", name}).ok; }

// Waits for a condition that another process brings about; the bound only
// keeps a broken run from hanging.
template <class Condition>
bool eventually(Condition condition) {
  // 1000 rounds of 10 ms make about 10 seconds. The condition is tried once more after the last
  // sleep, so a change during that sleep still counts.
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

class UserspaceBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!hostlib_test::in_private_network_namespace()) GTEST_FAIL() << "run only through in_private_run.sh";
    // A resolvconf that records what it is asked; the host has none.
    hostlib_test::write_script(dir.path() / "resolvconf",
                               "printf '%s\\n' \"$*\" >> '" + (dir.path() / "resolvconf.log").string() + "'\n");
    use_backend(BackendChoice::Userspace);
  }
  void TearDown() override { EXPECT_TRUE(registry().names().empty()) << "a test left a device behind"; }

  // A host context of this process's own, with the given backend setting.
  void use_backend(BackendChoice choice,
                   std::size_t interface_limit = orvanel_nuvrel::detail::userspace_interface_limit) {
    auto userspace = std::make_unique<orvanel_nuvrel::detail::UserspaceBackend>(
        orvanel_nuvrel::netlink::kernel_transport(), interface_limit);
    userspace_ = userspace.get();
    orvanel_nuvrel::HostContext::Parts parts;
    parts.kernel = std::make_unique<orvanel_nuvrel::detail::KernelBackend>(orvanel_nuvrel::netlink::kernel_transport(),
                                                                           choice == BackendChoice::Automatic);
    parts.userspace = std::move(userspace);
    parts.resolver = std::make_unique<orvanel_nuvrel::detail::SystemResolver>();
    parts.state_directory = state.path();
    context = std::make_unique<orvanel_nuvrel::HostContext>(choice, std::move(parts));
  }
  const orvanel_nuvrel::detail::UserspaceRegistry& registry() const { return userspace_->registry(); }

  // Gives -1 when no device has this name. Callers must check for that before they signal the pid,
  // since kill with -1 reaches all the processes it may signal.
  pid_t pid_of(const std::string& name) {
    const auto device = registry().find(name);
    return device ? device->pid() : -1;
  }

  test_support::TempDir dir;
  test_support::TempDir state;
  // Declared after dir, whose path it takes: members are built in this order.
  test_support::ScopedEnv path{"PATH", hostlib_test::path_with(dir)};
  // Declared after both directories and PATH, so it is destroyed first, while they are still
  // there.
  std::unique_ptr<orvanel_nuvrel::HostContext> context;
  // Owned by context; valid only until the next use_backend call.
  orvanel_nuvrel::detail::UserspaceBackend* userspace_ = nullptr;
};

struct BackendCase {
  BackendChoice backend;
  const char* name;
};

class ServedInUserspace : public UserspaceBackendTest, public ::testing::WithParamInterface<BackendCase> {};

// This kernel has no WireGuard: the automatic choice and the forced one
// both end at wireguard-go, and the whole life cycle works through it.
TEST_P(ServedInUserspace, CreateConfigureRouteReadRemove) {
  use_backend(GetParam().backend);
  const std::string name = GetParam().name;
  const KeyPair own = make_keys();
  const KeyPair gateway = make_keys();
  test_support::LogRecorder log;

  // A descriptor this process leaves open across exec: the child must not get it.
  const int leaked = ::open("/proc/self/stat", O_RDONLY);
  ASSERT_GE(leaked, 0);
  auto api = WireGuardApi::create(*context, name);
  ASSERT_TRUE(api) << api.error().display();
  auto created = api->create_interface();
  ::close(leaked);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_TRUE(log.contains({Level::Info, std::string(api_target),
                            "Interface " + name + " uses the userspace WireGuard backend (wireguard-go)"}));
  EXPECT_EQ(log.count("Interface " + name + " uses the kernel WireGuard backend"), 0u);

  const pid_t pid = pid_of(name);
  ASSERT_GT(pid, 0);
  const std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(read_file(proc + "/cmdline"), std::string("wireguard-go\0-f\0", 16) + name + std::string(1, '\0'));
  EXPECT_EQ(read_file(proc + "/environ"), "PATH=" + hostlib_test::path_with(dir) + std::string(1, '\0'));
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd")) {
    std::error_code ignored;
    EXPECT_NE(std::filesystem::read_symlink(fd.path(), ignored).string(),
              "/proc/" + std::to_string(::getpid()) + "/stat")
        << "inherited descriptor " << fd.path();
  }
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/0"), "/dev/null");
  // Its output and errors go to one file beside its socket, which outlives
  // this process (a pipe would break with it) and which this process follows.
  const auto output = std::filesystem::read_symlink(proc + "/fd/1").string();
  EXPECT_EQ(output, "/run/wireguard/" + name + ".output");
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/2").string(), output);
  struct stat output_file {};
  ASSERT_EQ(::stat(output.c_str(), &output_file), 0);
  EXPECT_EQ(output_file.st_mode & 07777, 0600u);
  struct stat directory {};
  ASSERT_EQ(::stat("/var/run/wireguard", &directory), 0);
  EXPECT_EQ(directory.st_mode & 07777, 0700u);

  ASSERT_TRUE(api->create_interface()) << "a served name counts as created";
  EXPECT_EQ(pid_of(name), pid) << "no second child for the same name";
  EXPECT_EQ(children().size(), 1u);

  InterfaceConfiguration config;
  config.name = name;
  config.prvkey = own.private_text;
  config.addresses = {net("192.0.2.10/24")};
  config.port = 51900;
  config.mtu = 1380;
  Peer peer;
  peer.public_key = gateway.public_key;
  peer.endpoint = SocketAddr::parse("198.51.100.2:51820").value();
  peer.allowed_ips = {net("0.0.0.0/0"), net("203.0.113.0/24")};
  config.peers = {peer};
  auto configured = api->configure_interface(config);
  ASSERT_TRUE(configured) << configured.error().display();
  const auto dump = run({"wg", "show", name, "dump"});
  EXPECT_TRUE(contains(dump, own.private_text + "\t" + own.public_text + "\t51900\toff\n")) << dump;
  EXPECT_TRUE(contains(dump, gateway.public_text + "\t(none)\t198.51.100.2:51820\t0.0.0.0/0,203.0.113.0/24\t")) << dump;
  const auto addresses = run({"ip", "addr", "show", "dev", name});
  EXPECT_TRUE(contains(addresses, "mtu 1380")) << addresses;
  EXPECT_TRUE(contains(addresses, "inet 192.0.2.10/24")) << addresses;
  EXPECT_TRUE(contains(addresses, ",UP,")) << addresses;

  auto routed = api->add_peer_routing(config.peers);
  ASSERT_TRUE(routed) << routed.error().display();
  EXPECT_EQ(trimmed(run({"wg", "show", name, "fwmark"})), "0xca6c") << "the mark went over the control socket";
  EXPECT_TRUE(contains(run({"ip", "rule", "show"}), "not from all fwmark 0xca6c lookup 51820"));

  auto host = api->read_interface_data();
  ASSERT_TRUE(host) << host.error().display();
  EXPECT_EQ(host->listen_port, 51900);
  EXPECT_EQ(host->fwmark, 51820u);
  ASSERT_EQ(host->peers.size(), 1u);
  EXPECT_EQ(host->peers.begin()->second.allowed_ips.size(), 2u);

  auto removed = api->remove_interface();
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_FALSE(link_exists(name));
  EXPECT_FALSE(process_exists(pid)) << "the child was reaped";
  EXPECT_TRUE(children().empty());
  EXPECT_FALSE(std::filesystem::exists("/var/run/wireguard/" + name + ".sock"));
  EXPECT_FALSE(std::filesystem::exists(output)) << "the output file goes with the interface";
  EXPECT_FALSE(contains(run({"ip", "rule", "show"}), "0xca6c"));
  EXPECT_EQ(read_file((dir.path() / "resolvconf.log").string()), "") << "no DNS was set, none is cleared";
  EXPECT_EQ(log.count("wireguard-go serving interface " + name + " exited unexpectedly (signal: 9 (SIGKILL))"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, ServedInUserspace,
                         ::testing::Values(BackendCase{BackendChoice::Userspace, "wgu1"},
                                           BackendCase{BackendChoice::Automatic, "wgu2"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Kills wireguard-go behind the backend's back and follows what is left: one error line from the
// watcher, a failing read, and a removal that still works.
TEST_F(UserspaceBackendTest, DeathOfTheChildIsLoggedAndReadFails) {
  test_support::LogRecorder log;
  auto api = WireGuardApi::create(*context, "wgu3");
  ASSERT_TRUE(api);
  ASSERT_TRUE(api->create_interface());
  // Reading works before the kill, so the failure further down is due to the death.
  ASSERT_TRUE(api->read_interface_data());
  const pid_t pid = pid_of("wgu3");
  // Guards the kill below: pid_of gives -1 for an unknown name.
  ASSERT_GT(pid, 0);

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The line ends with what wireguard-go itself wrote last (its banner or
  // its start, both of which name it).
  const std::string line =
      "wireguard-go serving interface wgu3 exited unexpectedly (signal: 9 (SIGKILL)); its last output: ";
  // Collects the matching lines afresh at each call, since the watcher logs on its own time while
  // the test waits. Only the start of the message is compared, because the output quoted after it
  // differs between runs.
  const auto death_lines = [&] {
    std::vector<test_support::LoggedLine> found;
    for (const auto& logged : log.lines())
      if (logged.message.starts_with(line)) found.push_back(logged);
    return found;
  };
  ASSERT_TRUE(eventually([&] { return death_lines().size() == 1; })) << "no ERROR line for the death";
  const auto death = death_lines().front();
  EXPECT_EQ(death.level, Level::Error);
  EXPECT_EQ(death.target, "orvanel_nuvrel::userspace");
  EXPECT_TRUE(contains(death.message.substr(line.size()), "wireguard-go")) << death.message;
  EXPECT_FALSE(process_exists(pid)) << "the watcher reaped it";
  EXPECT_FALSE(api->read_interface_data()) << "nobody answers for the device any more";

  // Removing it still cleans up what is left and frees the name.
  auto removed = api->remove_interface();
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_FALSE(link_exists("wgu3"));
  EXPECT_FALSE(std::filesystem::exists("/var/run/wireguard/wgu3.sock"));
  EXPECT_TRUE(children().empty());
}

// A wireguard-go that an earlier run of the daemon started (a restart, a
// crash, an upgrade) is in that run's record: this run adopts it, reads it,
// and removes exactly what the record holds; it ends once its link is gone.
TEST_F(UserspaceBackendTest, DeviceOfAnEarlierRunIsAdoptedReadAndRemoved) {
  auto earlier = ChildProcess::spawn("wireguard-go", {"-f", "wgu4"}, ChildStdin::Null, ChildOutput::Capture);
  ASSERT_TRUE(earlier);
  ASSERT_TRUE(eventually([] { return std::filesystem::exists("/var/run/wireguard/wgu4.sock"); }));
  run({"wg", "set", "wgu4", "fwmark", "51820"});
  run({"ip", "rule", "add", "not", "fwmark", "51820", "table", "51820", "priority", "32700"});
  const auto pids = children();
  ASSERT_EQ(pids.size(), 1u);
  const auto start = orvanel_nuvrel::RecordedChild::start_time_of(pids.front());
  ASSERT_TRUE(start);
  std::filesystem::create_directories(state.path());
  std::ofstream(state.path() / "wgu4.tunnel")
      << "version=1\nname=wgu4\nbackend=userspace\ncreated=1\nfwmark=51820\ndns=1\nrule=4 32700 steering\nchild="
      << pids.front() << " " << *start << "\n";

  use_backend(BackendChoice::Userspace);
  test_support::LogRecorder log;
  context->reconcile();
  EXPECT_TRUE(log.contains(
      {Level::Info, "orvanel_nuvrel::wgapi_linux", "Interface wgu4 of an earlier run is adopted (userspace backend)"}));
  auto api = WireGuardApi::create(*context, "wgu4");
  ASSERT_TRUE(api);
  auto device = api->read_interface_data();
  ASSERT_TRUE(device) << device.error().display();
  EXPECT_EQ(device->fwmark, 51820u);

  auto removed = api->remove_interface();
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_FALSE(link_exists("wgu4"));
  EXPECT_FALSE(contains(run({"ip", "rule", "show"}), "0xca6c"));
  EXPECT_EQ(read_file((dir.path() / "resolvconf.log").string()), "-d wgu4 -f\n");
  EXPECT_FALSE(std::filesystem::exists(state.path() / "wgu4.tunnel"));
  auto ended = earlier->wait();
  ASSERT_TRUE(ended) << "wireguard-go ends once its link is gone";
}

// A record whose device is gone (its wireguard-go ended while the daemon was
// down) is cleaned up at start: its rule goes, its DNS entry is cleared, and
// a rule that only looks like its own (another priority) stays.
TEST_F(UserspaceBackendTest, RecordOfAGoneDeviceIsCleanedUpAtStart) {
  run({"ip", "rule", "add", "not", "fwmark", "51821", "table", "51821", "priority", "32701"});
  run({"ip", "rule", "add", "not", "fwmark", "51821", "table", "51821", "priority", "32600"});
  std::filesystem::create_directories(state.path());
  std::ofstream(state.path() / "wgu6.tunnel") << "version=1\nname=wgu6\nbackend=userspace\ncreated=1\nfwmark=51821\n"
                                                 "dns=1\nrule=4 32701 steering\nchild=999999 1\n";
  use_backend(BackendChoice::Userspace);
  test_support::LogRecorder log;
  context->reconcile();
  EXPECT_TRUE(log.contains({Level::Warn, "orvanel_nuvrel::wgapi_linux",
                            "Interface wgu6 of an earlier run is gone; its rules and DNS entry were removed"}));
  const std::string rules = run({"ip", "rule", "show"});
  EXPECT_FALSE(contains(rules, "32701:")) << rules;
  EXPECT_TRUE(contains(rules, "32600:\tnot from all fwmark 0xca6d lookup 51821")) << rules;
  EXPECT_EQ(read_file((dir.path() / "resolvconf.log").string()), "-d wgu6 -f\n");
  EXPECT_FALSE(std::filesystem::exists(state.path() / "wgu6.tunnel"));
  EXPECT_TRUE(context->tunnels().empty());
  run({"ip", "rule", "del", "priority", "32600"});
}

// The expected error is only a part of the display text. A fake program is executable unless its
// row says otherwise.
struct FailingCase {
  const char* label;
  const char* fake_program;  // the body of a wireguard-go first on PATH
  const char* expected_error;
  bool executable = true;
};

class FailingCreate : public UserspaceBackendTest, public ::testing::WithParamInterface<FailingCase> {};

// A create that fails, before or after the child started, leaves no child,
// no link and no socket.
TEST_P(FailingCreate, LeavesNothingBehind) {
  // Its directory comes first on PATH, so this script is started in place of the real
  // wireguard-go.
  hostlib_test::write_script(dir.path() / "wireguard-go", GetParam().fake_program);
  if (!GetParam().executable)
    std::filesystem::permissions(dir.path() / "wireguard-go", static_cast<std::filesystem::perms>(0644));
  test_support::LogRecorder log;
  auto api = WireGuardApi::create(*context, "wgu4");
  ASSERT_TRUE(api);
  auto created = api->create_interface();
  ASSERT_FALSE(created);
  EXPECT_TRUE(contains(created.error().display(), GetParam().expected_error)) << created.error().display();
  EXPECT_TRUE(children().empty());
  EXPECT_FALSE(std::filesystem::exists("/var/run/wireguard/wgu4.sock"));
  EXPECT_FALSE(link_exists("wgu4"));
  EXPECT_FALSE(registry().find("wgu4"));
}

// The fake that explains itself writes 102 lines, 100 from seq and two messages. The last 20 are
// the numbers 83 to 100, which is 18 lines, and both messages, one of them from stderr, since both
// streams share a pipe. In NeverOpensItsSocket, exec turns the shell into sleep, so ending the
// child ends the sleeper too, and its 60 seconds outlast the 5000 ms bound.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailingCreate,
    ::testing::Values(
        FailingCase{"ExitsEarly", "echo refused >&2; exit 1\n",
                    "exited before opening its control socket (exit status: 1); its last output: "
                    "\"refused\""},
        // Its own reason reaches the error; only its last 20 lines are kept.
        FailingCase{"SaysWhyItExits",
                    "seq 1 100\necho 'INFO: (wgu4) starting'\n"
                    "echo 'ERROR: (wgu4) UAPI listen error: too many open files' >&2\nexit 1\n",
                    "exited before opening its control socket (exit status: 1); its last output: "
                    "\"83\\n84\\n85\\n86\\n87\\n88\\n89\\n90\\n91\\n92\\n93\\n94\\n95\\n96\\n97\\n98\\n99\\n100\\n"
                    "INFO: (wgu4) starting\\nERROR: (wgu4) UAPI listen error: too many open files\""},
        FailingCase{"NeverOpensItsSocket", "exec sleep 60\n",
                    "wireguard-go opened no control socket for interface wgu4 within 5000 ms"},
        // Exec's own refusal is the reason given, not a child that died
        // without a word.
        FailingCase{"NotExecutable", "exit 0\n",
                    "could not be started for interface wgu4: Permission denied (os error 13)", false}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// The backlog and the fillers together decide whether the create can connect at all. The reason is
// the text expected in parentheses after the timeout message.
struct ForeignCase {
  const char* label;
  int backlog;
  int fillers;  // connections that wait in the accept queue
  const char* reason;
};

class ForeignListener : public UserspaceBackendTest, public ::testing::WithParamInterface<ForeignCase> {};

// A listener at the device's socket path that is not the child's (another
// process's, or one whose accept queue is full): the create gives up at its
// bound with the reason, and nothing is ever sent to that listener.
TEST_P(ForeignListener, IsNeverTakenForTheChild) {
  // This child lives on but never opens a socket, so whatever answers at the path is the test's
  // own listener.
  hostlib_test::write_script(dir.path() / "wireguard-go", "exec sleep 60\n");
  // An earlier test may have left the directory behind, which is fine here.
  ASSERT_TRUE(::mkdir("/var/run/wireguard", 0700) == 0 || errno == EEXIST);
  const std::string socket_path = "/var/run/wireguard/wgu6.sock";
  // Non-blocking, so that the loop over the waiting connections below ends once the queue is empty
  // instead of hanging in accept4.
  kestrune::base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), GetParam().backlog), 0);
  // Keeps the filling connections open through the create and the checks after it.
  std::vector<kestrune::base::UniqueFd> fillers;
  for (int i = 0; i < GetParam().fillers; ++i) {
    auto filler = kestrune::base::connect_unix(socket_path, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    ASSERT_TRUE(filler);
    fillers.push_back(std::move(*filler));
  }

  auto api = WireGuardApi::create(*context, "wgu6");
  ASSERT_TRUE(api);
  auto created = api->create_interface();
  ASSERT_FALSE(created);
  EXPECT_TRUE(contains(
      created.error().display(),
      std::string("wireguard-go opened no control socket for interface wgu6 within 5000 ms (") + GetParam().reason))
      << created.error().display();
  // The child that was still sleeping has been ended and reaped, although it never failed by
  // itself.
  EXPECT_TRUE(children().empty());
  EXPECT_FALSE(registry().find("wgu6"));

  // Every connection the listener got carries no byte.
  std::size_t connections = 0;
  // Connections wait in the queue even after their client has closed them, so the attempts made
  // during the create can still be examined now.
  while (true) {
    kestrune::base::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection) break;
    ++connections;
    char byte = 0;
    // 0 means the client closed without sending, -1 that nothing has arrived; a result of 1 would
    // be a byte meant for the child.
    EXPECT_LE(::recv(connection.get(), &byte, 1, 0), 0) << "something was sent to a listener not the child's";
  }
  // Without at least one connection the loop would have checked nothing. With the full queue, the
  // filler itself is that one.
  EXPECT_GT(connections, 0u);
  ::unlink(socket_path.c_str());
}

// With a backlog of 8 the connect succeeds, and the create must notice that another process
// answers; the expected text stops before the pid, which changes from run to run. With a backlog
// of 0 one filler takes the only place, so the connect cannot complete.
INSTANTIATE_TEST_SUITE_P(
    Listeners, ForeignListener,
    ::testing::Values(ForeignCase{"OfAnotherProcess", 8, 0, "/var/run/wireguard/wgu6.sock answers for process "},
                      ForeignCase{"WithAFullAcceptQueue", 0, 1, "/var/run/wireguard/wgu6.sock accepts no connection"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// Past the bound on live devices a create is refused before any child
// starts; a removal frees its place.
TEST_F(UserspaceBackendTest, TheBoundOnInterfacesRefusesBeforeStartingAChild) {
  use_backend(BackendChoice::Userspace, 2);
  std::vector<WireGuardApi> apis;
  for (const char* name : {"wgu7", "wgu8", "wgu9"}) {
    auto api = WireGuardApi::create(*context, name);
    ASSERT_TRUE(api);
    apis.push_back(std::move(*api));
  }
  ASSERT_TRUE(apis[0].create_interface());
  ASSERT_TRUE(apis[1].create_interface());
  auto refused = apis[2].create_interface();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Interface setup error: this host serves at most 2 interfaces through wireguard-go; interface wgu9 was "
            "not created");
  EXPECT_EQ(children().size(), 2u) << "no child for the refused name";
  EXPECT_FALSE(link_exists("wgu9"));

  ASSERT_TRUE(apis[0].remove_interface());
  ASSERT_TRUE(apis[2].create_interface()) << "the removal freed a place";
  ASSERT_TRUE(apis[1].remove_interface());
  ASSERT_TRUE(apis[2].remove_interface());
  EXPECT_TRUE(children().empty());
}

TEST(UserspaceInterfaceBound, IsOneHundred) { EXPECT_EQ(orvanel_nuvrel::detail::userspace_interface_limit, 100u); }

TEST_F(UserspaceBackendTest, KernelForcedFailsWithoutWireGuardAndStartsNothing) {
  use_backend(BackendChoice::Kernel);
  test_support::LogRecorder log;
  auto api = WireGuardApi::create(*context, "wgu5");
  ASSERT_TRUE(api);
  auto created = api->create_interface();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().display(), "Netlink error: Failed to create WireGuard interface");
  EXPECT_TRUE(children().empty());
  EXPECT_FALSE(link_exists("wgu5"));
}

}  // namespace
