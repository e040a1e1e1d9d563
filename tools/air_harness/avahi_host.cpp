/*
 * Builds isolated hosts on one machine, each a network namespace with its own avahi-daemon and a
 * D-Bus system bus that is its own or borrowed from another host. The order is make(), then join()
 * if two hosts should see each other, then start_avahi(), whose configuration names the link that
 * join() recorded. Programs run on a host by wrapping their command line with inside(). Creating
 * namespaces and links needs root rights, and a host that lends its bus must be made first and
 * outlive the borrower.
 */
#include "tools/air_harness/avahi_host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace bd_air::test {

namespace {

// Both ends can share this name because each lives in its own namespace, where the name must be
// unique.
constexpr const char* k_link = "bdlink";

// A system bus that lets every local user own and call anything: the tests' own.
std::string bus_config(const std::string& dir) {
  // A system bus refuses messages that no rule allows, so each message type is opened for sending
  // and receiving.
  std::string allow;
  for (const char* kind : {"method_call", "signal", "method_return", "error"})
    allow +=
        std::string("<allow send_type=\"") + kind + "\"/><allow receive_type=\"" + kind + "\"/>";
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>system</type><listen>unix:path=" +
         dir +
         "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
         "<allow own=\"*\"/>" +
         allow + "</policy></busconfig>\n";
}

bool ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, 10000) == 0;
}

}  // namespace

// The process id keeps test runs in parallel apart: tag "a" in process 4321 gives "a4321", which
// is also the host name Avahi announces.
avahi_host::avahi_host(const std::string& dir, const std::string& tag, const avahi_host* bus_of)
    : dir_(dir),
      netns_(tag + std::to_string(::getpid())),
      bus_dir_(bus_of ? bus_of->bus_dir_ : dir),
      shares_bus_(bus_of != nullptr) {}

avahi_host::~avahi_host() {
  avahi_.stop();
  bus_.stop();
  // Deletes only a namespace that make() really added, and only after the daemons have been
  // stopped.
  if (made_) ip({"netns", "del", netns_});
}

bool avahi_host::make() {
  if (!shares_bus_) {
    std::ofstream(dir_ + "/bus.conf") << bus_config(dir_);
    if (!bus_.start({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork"},
                    dir_ + "/bus.log"))
      return false;
    // The daemon creates its socket some time after it starts; this waits up to 5 seconds for it.
    for (int i = 0; i < 100 && !std::filesystem::exists(dir_ + "/bus"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ip({"netns", "add", netns_})) return false;
  // Set at once, so the destructor removes the namespace even if a later step fails.
  made_ = true;
  ::mkdir("/run/avahi-daemon", 0755);
  // In a new namespace the loopback interface is down, and mDNS needs multicast on it.
  return ip({"-n", netns_, "link", "set", "lo", "up"}) &&
         ip({"-n", netns_, "link", "set", "lo", "multicast", "on"});
}

bool avahi_host::join(avahi_host& a, avahi_host& b) {
  if (!ip({"link", "add", k_link, "netns", a.netns_, "type", "veth", "peer", "name", k_link,
           "netns", b.netns_}))
    return false;
  int n = 0;
  for (avahi_host* h : {&a, &b}) {
    h->link_ = k_link;
    // The counter gives a host number 1 and b number 2 in the same /24 network.
    if (!ip({"-n", h->netns_, "addr", "add", "10.77.0." + std::to_string(++n) + "/24", "dev",
             k_link}) ||
        !ip({"-n", h->netns_, "link", "set", k_link, "up"}))
      return false;
  }
  return true;
}

bool avahi_host::start_avahi() {
  std::ofstream(dir_ + "/avahi.conf")
      << "[server]\nhost-name=" << netns_ << "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo"
      << (link_.empty() ? "" : "," + link_)
      << "\nratelimit-burst=1000\n[wide-area]\nenable-wide-area=no\n[publish]\n"
         "publish-hinfo=no\npublish-workstation=no\npublish-aaaa-on-ipv4=no\n";
  return avahi_.start(inside_with_own_run({"avahi-daemon", "-f", dir_ + "/avahi.conf",
                                           "--no-chroot", "--no-drop-root"}),
                      dir_ + "/avahi.log");
}

void avahi_host::stop_avahi() { avahi_.stop(); }

std::vector<std::string> avahi_host::inside(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& env) const {
  return in_namespace({}, argv, env);
}

std::vector<std::string> avahi_host::inside_with_own_run(
    const std::vector<std::string>& argv, const std::vector<std::string>& env) const {
  // The final "sh" fills $0, so the command appended after it arrives whole as "$@". ip netns exec
  // gives each command its own mount namespace, so the tmpfs hides the shared directory for this
  // daemon alone, and two daemons do not meet over their pid file and socket.
  return in_namespace({"sh", "-c", "mount -t tmpfs tmpfs /run/avahi-daemon && exec \"$@\"", "sh"},
                      argv, env);
}

std::vector<std::string> avahi_host::in_namespace(const std::vector<std::string>& first,
                                                  const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& env) const {
  std::vector<std::string> out = {"ip", "netns", "exec", netns_};
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(),
             {"env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus_address(), "AVAHI_COMPAT_NOWARN=1"});
  // Placed after the defaults, so an entry of the caller's with the same name wins.
  out.insert(out.end(), env.begin(), env.end());
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::string avahi_host::browse(const std::string& type) const {
  std::string out;
  run_command(inside({"avahi-browse", "-rptk", type}), 10000, &out);
  return out;
}

std::vector<int> avahi_host::pids_named(const std::string& comm) const {
  std::string listed;
  run_command({"ip", "netns", "pids", netns_}, 10000, &listed);
  std::vector<int> pids;
  std::istringstream in(listed);
  for (int pid; in >> pid;) {
    // A process that has ended since the listing has no file to read and is skipped. The kernel
    // cuts comm to 15 characters, so a longer name would not match.
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (std::getline(f, name) && name == comm) pids.push_back(pid);
  }
  return pids;
}

}  // namespace bd_air::test
