// A host of its own for DNS-SD peer tests: a network namespace with its loopback up, a D-Bus
// system bus of its own (or another host's, so that both reach one daemon) and an Avahi daemon
// that the test starts and stops. Two hosts may be joined by a link (a veth pair) on which their
// daemons meet, as two machines on one network do.
#pragma once

#include "tools/air_harness/peer_process.h"

#include <string>
#include <vector>

namespace bd_air::test {

class avahi_host {
 public:
  // Its files (bus and daemon configuration, logs) go into dir, which must exist; tag names the
  // namespace (with this process's id, so that runs side by side do not meet). Given a host,
  // this one uses that host's bus, and so its daemon.
  avahi_host(const std::string& dir, const std::string& tag, const avahi_host* bus_of = nullptr);
  ~avahi_host();
  avahi_host(const avahi_host&) = delete;
  avahi_host& operator=(const avahi_host&) = delete;

  // The bus (unless shared) and the namespace; false when one cannot be made (not root).
  bool make();
  // Joins two made hosts by a link with the addresses 10.77.0.1 and 10.77.0.2; their daemons
  // (started after) publish on it.
  static bool join(avahi_host& a, avahi_host& b);
  // An Avahi daemon of this host, on its bus, with a /run/avahi-daemon of its own.
  bool start_avahi();
  void stop_avahi();

  // argv run in this host's namespace with its bus, and env (NAME=value) set.
  std::vector<std::string> inside(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env = {}) const;
  // The same under a shell that mounts a /run/avahi-daemon of its own first, so that a daemon
  // started by argv keeps its pid file there.
  std::vector<std::string> inside_with_own_run(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& env = {}) const;
  // avahi-browse's parsable lines for a service type, resolved, as this host sees them.
  std::string browse(const std::string& type) const;
  // The pids of the processes in this host's namespace whose name is comm.
  std::vector<int> pids_named(const std::string& comm) const;

  // The namespace's name, which is also its daemon's host name (NAME.local in what it browses).
  const std::string& netns() const { return netns_; }
  std::string bus_address() const { return "unix:path=" + bus_dir_ + "/bus"; }

 private:
  // ip netns exec into this host, first, then env with its bus and env, then argv.
  std::vector<std::string> in_namespace(const std::vector<std::string>& first,
                                        const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env) const;

  std::string dir_, netns_, bus_dir_, link_;
  bool shares_bus_ = false;
  bool made_ = false;
  peer_process bus_, avahi_;
};

}  // namespace bd_air::test
