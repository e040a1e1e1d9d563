#pragma once
// The machine's network adaptors: a snapshot list of records with addresses as text,
// interface type, status and hardware address.
#include <cstdint>
#include <string>

namespace wdn {

// Interface types (IANA ifType numbers).
enum : uint32_t {
  if_type_other = 1,
  if_type_ethernet = 6,
  if_type_ppp = 23,
  if_type_loopback = 24,
  if_type_wifi = 71,
};

class net_adaptors_t {
 public:
  std::string m_name;
  std::string m_description;
  std::string m_ip;    // last IPv4 unicast address, empty when none
  std::string m_ipv6;  // last IPv6 unicast address, empty when none
  uint32_t m_index = 0;
  uint32_t m_type = 0;
  uint8_t m_mac[8] = {};
  uint32_t m_status = 0;   // 1 up, 2 down
  bool m_virtual = false;  // loopback, tunnel, bridge, dummy: no physical device
  net_adaptors_t* m_next = nullptr;

  // Physical adaptors first (in kernel index order), then loopback and virtual ones, so
  // the first record with a hardware address is a real card. Null when none or on failure.
  static net_adaptors_t* enum_netadaptors();
  static void free_list(net_adaptors_t*& head);

  static std::string get_mac_string(const net_adaptors_t* rec, const char* sep);
  static std::string get_mac_hex(const net_adaptors_t* rec) { return get_mac_string(rec, ""); }
  static uint64_t get_mac_value(const net_adaptors_t* head, uint32_t index);
  static uint64_t get_valid_mac_value(const net_adaptors_t* head, uint32_t index);
  static uint32_t count_valid_mac(const net_adaptors_t* head);
  static std::string get_ip_string(const net_adaptors_t* rec, bool want_ipv6) {
    return want_ipv6 ? rec->m_ipv6 : rec->m_ip;
  }
  static const char* type_text(uint32_t type);

  bool mac_is_zero() const;
  uint64_t mac_u64() const;
};

// Name (SSID) of the Wi-Fi network the machine is connected to, through the
// wireless-extensions ioctl. Returns 0 with the name, -1 (name empty) when none is connected.
int get_connected_wlan(std::string& ssid);

}  // namespace wdn
