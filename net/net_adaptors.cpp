/*
 * Takes a snapshot of the machine's network interfaces and reads it back. getifaddrs yields one
 * entry per address, so enum_netadaptors merges entries by name into one record, then classifies,
 * sorts and links the records. The caller owns the resulting list, passes its head to the static
 * lookups, and gives it to free_list when done. The Wi-Fi name query stands apart and asks the
 * kernel directly through wireless ioctls.
 */
#include "net/net_adaptors.h"

#include <net/if.h>  // before the kernel headers, which defer to it

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <linux/wireless.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace wdn {
namespace {

bool path_exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// A kernel interface is physical when sysfs links it to a device.
bool is_virtual_if(const std::string& name) {
  return !path_exists("/sys/class/net/" + name + "/device");
}

// The sysfs entry settles it without a socket. The ioctl is the fallback, because SIOCGIWNAME
// succeeds on interfaces with wireless extensions; if no socket can be opened the answer is false.
bool is_wireless_if(const std::string& name) {
  if (path_exists("/sys/class/net/" + name + "/wireless")) return true;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct iwreq req;
  std::memset(&req, 0, sizeof req);
  // The zeroed request and the limit of IFNAMSIZ - 1 keep the name terminated even when it is cut.
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  bool wireless = ::ioctl(fd, SIOCGIWNAME, &req) == 0;
  ::close(fd);
  return wireless;
}

uint32_t type_of(unsigned short hatype, const std::string& name) {
  switch (hatype) {
    case ARPHRD_ETHER:
      // Wi-Fi cards usually report the Ethernet hardware type too, so the type alone cannot tell
      // them apart.
      return is_wireless_if(name) ? if_type_wifi : if_type_ethernet;
    case ARPHRD_IEEE80211:
      return if_type_wifi;
    case ARPHRD_PPP:
      return if_type_ppp;
    case ARPHRD_LOOPBACK:
      return if_type_loopback;
    default:
      return if_type_other;
  }
}

// Joins two 32-bit draws into one value, which differs from call to call; a caller that needs a
// stable identity must keep the result.
uint64_t made_up_mac() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) | rd();
}

}  // namespace

bool net_adaptors_t::mac_is_zero() const {
  return std::all_of(std::begin(m_mac), std::end(m_mac), [](uint8_t b) { return b == 0; });
}

// Copies the bytes in memory order, so the number depends on the host: 00:1A:2B:3C:4D:5E gives
// 0x00005E4D3C2B1A00 on a little-endian machine.
uint64_t net_adaptors_t::mac_u64() const {
  uint64_t v;
  std::memcpy(&v, m_mac, 8);
  return v;
}

net_adaptors_t* net_adaptors_t::enum_netadaptors() {
  struct ifaddrs* ifa = nullptr;
  if (::getifaddrs(&ifa) != 0) return nullptr;
  std::vector<net_adaptors_t*> recs;
  auto find = [&](const char* name) -> net_adaptors_t* {
    for (auto* r : recs)
      if (r->m_name == name) return r;
    return nullptr;
  };
  for (auto* p = ifa; p; p = p->ifa_next) {
    if (!p->ifa_name) continue;
    net_adaptors_t* r = find(p->ifa_name);
    if (!r) {
      r = new (std::nothrow) net_adaptors_t;
      if (!r) break;
      r->m_name = p->ifa_name;
      r->m_description = p->ifa_name;
      r->m_index = if_nametoindex(p->ifa_name);
      r->m_virtual = is_virtual_if(r->m_name);
      recs.push_back(r);
    }
    // IFF_UP is the administrative state and IFF_RUNNING the operational one. An enabled card with
    // its cable unplugged therefore counts as down (2).
    bool up = (p->ifa_flags & IFF_UP) && (p->ifa_flags & IFF_RUNNING);
    r->m_status = up ? 1 : 2;
    // An entry without an address has still contributed its name and status above.
    if (!p->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    switch (p->ifa_addr->sa_family) {
      case AF_PACKET: {
        auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
        r->m_type = type_of(ll->sll_hatype, r->m_name);
        // Clearing first leaves zeros behind a short address: Ethernet fills 6 of the 8 bytes. The
        // min keeps a longer address from overrunning m_mac.
        std::memset(r->m_mac, 0, sizeof r->m_mac);
        std::memcpy(r->m_mac, ll->sll_addr, std::min<size_t>(ll->sll_halen, 8));
        break;
      }
      case AF_INET:
        if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr, text,
                      sizeof text))
          r->m_ip = text;
        break;
      case AF_INET6:
        if (inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(p->ifa_addr)->sin6_addr,
                      text, sizeof text))
          r->m_ipv6 = text;
        break;
      default:
        break;
    }
  }
  ::freeifaddrs(ifa);
  for (auto* r : recs) {
    // Type 0 means that no AF_PACKET entry came for this interface.
    if (r->m_type == 0) r->m_type = if_type_other;
    if (r->m_type == if_type_loopback) r->m_virtual = true;
  }
  // Stable: physical adaptors keep the kernel's order, loopback and virtual ones go last.
  std::stable_sort(recs.begin(), recs.end(), [](const net_adaptors_t* a, const net_adaptors_t* b) {
    // With lo at index 1 and eth0 at index 2, eth0 still comes first, because the index decides
    // only within the same group.
    if (a->m_virtual != b->m_virtual) return !a->m_virtual;
    return a->m_index < b->m_index;
  });
  // Writing i + 1 < size() instead of subtracting keeps the unsigned bound right for an empty
  // vector. The last record keeps its null m_next.
  for (size_t i = 0; i + 1 < recs.size(); ++i) recs[i]->m_next = recs[i + 1];
  return recs.empty() ? nullptr : recs.front();
}

// Expects the first record, since those before it would not be reached. Leaves head null, so a
// second call does nothing.
void net_adaptors_t::free_list(net_adaptors_t*& head) {
  while (head) {
    net_adaptors_t* n = head->m_next;
    delete head;
    head = n;
  }
}

std::string net_adaptors_t::get_mac_string(const net_adaptors_t* rec, const char* sep) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  if (!rec) return out;
  for (int i = 0; i < 8; ++i) {
    out += digits[rec->m_mac[i] >> 4];
    out += digits[rec->m_mac[i] & 15];
    if (i < 7 && sep) out += sep;
  }
  return out;
}

uint32_t net_adaptors_t::count_valid_mac(const net_adaptors_t* head) {
  uint32_t n = 0;
  for (auto* r = head; r && n < 11; r = r->m_next)
    if (!r->mac_is_zero()) ++n;
  return n;
}

// Here index counts records with a zero address too. Past the end the result is 0; a record
// without an address gets a random value instead.
uint64_t net_adaptors_t::get_mac_value(const net_adaptors_t* head, uint32_t index) {
  const net_adaptors_t* r = head;
  for (uint32_t i = 0; r && i < index; ++i) r = r->m_next;
  if (!r) return 0;
  return r->mac_is_zero() ? made_up_mac() : r->mac_u64();
}

// Here index counts just the non-zero addresses: with a zero record followed by b, index 0 gives b
// and index 1 gives 0.
uint64_t net_adaptors_t::get_valid_mac_value(const net_adaptors_t* head, uint32_t index) {
  if (index >= count_valid_mac(head)) return 0;
  uint32_t seen = 0, looked = 0;
  for (auto* r = head; r && looked < 11; r = r->m_next, ++looked) {
    if (r->mac_is_zero()) continue;
    if (seen == index) return r->mac_u64();
    ++seen;
  }
  return made_up_mac();
}

const char* net_adaptors_t::type_text(uint32_t type) {
  switch (type) {
    case 1:
      return "Other";
    case 6:
      return "Ethernet";
    case 9:
      return "Token Ring";
    case 15:
      return "FDDI";
    case 23:
      return "PPP";
    case 24:
      return "Loopback";
    case 28:
      return "SLIP";
    case 71:
      return "WIFI";
    default:
      return "Unknown Adapter Type";
  }
}

int get_connected_wlan(std::string& ssid) {
  ssid.clear();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct if_nameindex* names = if_nameindex();
  // The array ends with an entry whose index is 0. The loop does not stop at a hit, so with two
  // connected cards the later name wins.
  for (auto* n = names; n && n->if_index != 0; ++n) {
    char buf[IW_ESSID_MAX_SIZE + 1] = {};
    struct iwreq req;
    std::memset(&req, 0, sizeof req);
    std::strncpy(req.ifr_name, n->if_name, IFNAMSIZ - 1);
    req.u.essid.pointer = buf;
    req.u.essid.length = IW_ESSID_MAX_SIZE;
    if (::ioctl(fd, SIOCGIWESSID, &req) == 0 && req.u.essid.length > 0) {
      // The length comes from the kernel rather than from a terminator, as an SSID may contain
      // zero bytes.
      ssid.assign(buf, std::min<size_t>(req.u.essid.length, IW_ESSID_MAX_SIZE));
    }
  }
  if (names) if_freenameindex(names);
  ::close(fd);
  return ssid.empty() ? -1 : 0;
}

}  // namespace wdn
