// The marshalling of the two local RPC interfaces: the served one (the meeting client drives
// beamdock) and the sink (beamdock reports to the meeting client). Frames are a u32
// little-endian body length and the body; docs/rpc.md is the reference for other clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bd_rpc {

// Largest frame body either side accepts; a longer announced length closes the connection.
constexpr uint32_t k_max_frame = 64 * 1024;

// Reply status of a frame that could be read.
enum status : uint32_t {
  k_status_ok = 0,
  k_status_bad_request = 1,  // body shorter than its fields or its data length
  k_status_unknown_op = 2,
  k_status_bad_handle = 3,  // handle unknown on this connection
};

// Operations of the served interface.
enum served_op : uint32_t {
  k_op_create = 0,
  k_op_start = 1,
  k_op_stop = 2,
  k_op_publish = 3,
  k_op_show = 4,
  k_op_set_caps = 5,
  k_op_operate_render_window = 6,
  k_op_destroy = 7,
  k_served_op_count = 8,
};

// Operations of the sink interface.
enum sink_op : uint32_t { k_sink_on_data = 0, k_sink_on_message = 1, k_sink_op_count = 2 };

// The result a caller takes when a call could not be made or answered.
constexpr int32_t k_call_failed = -9999;

// Bounds-checked little-endian reading; a read past the end sets failed() and yields zeros.
class reader {
 public:
  reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint32_t u32();
  int32_t i32() { return static_cast<int32_t>(u32()); }
  uint64_t u64();
  // Points at the next n bytes, or null (and failed) when fewer are left.
  const uint8_t* bytes(size_t n);
  size_t left() const { return size_ - pos_; }
  bool failed() const { return failed_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool failed_ = false;
};

class writer {
 public:
  void u32(uint32_t v);
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void u64(uint64_t v);
  void bytes(const uint8_t* p, size_t n);
  std::vector<uint8_t>& out() { return out_; }

 private:
  std::vector<uint8_t> out_;
};

// Served call: u32 op, u64 handle, i32 arg, u32 flags (bit 0: data present), u32 length, data.
// arg is the client value (create), flags (start), on (publish), flag (show) or code (set caps).
struct call_request {
  uint32_t op = 0;
  uint64_t handle = 0;
  int32_t arg = 0;
  bool has_data = false;
  std::vector<uint8_t> data;
};
constexpr size_t k_call_header = 24;

// Served reply: u32 status, i32 result, u64 handle, u32 length, data.
struct call_reply {
  uint32_t status = k_status_ok;
  int32_t result = 0;
  uint64_t handle = 0;
  std::vector<uint8_t> data;
};

// Sink call: u32 op, i32 client value, i32 code, i32 value, u32 flags, u32 length, data.
struct sink_request {
  uint32_t op = 0;
  int32_t client_value = 0;
  int32_t code = 0;
  int32_t value = 0;
  bool has_data = false;
  std::vector<uint8_t> data;
};
constexpr size_t k_sink_header = 24;

// Sink reply: u32 status, i32 result.
struct sink_reply {
  uint32_t status = k_status_ok;
  int32_t result = 0;
};

std::vector<uint8_t> encode(const call_request& r);
std::vector<uint8_t> encode(const call_reply& r);
std::vector<uint8_t> encode(const sink_request& r);
std::vector<uint8_t> encode(const sink_reply& r);

// Decoders answer a status: k_status_ok with *out filled, else why the body was refused.
// Unknown operations decode (their op is kept) and answer k_status_unknown_op.
uint32_t decode(const uint8_t* body, size_t size, call_request* out);
uint32_t decode(const uint8_t* body, size_t size, call_reply* out);
uint32_t decode(const uint8_t* body, size_t size, sink_request* out);
uint32_t decode(const uint8_t* body, size_t size, sink_reply* out);

}  // namespace bd_rpc
