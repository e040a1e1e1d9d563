/*
 * Turns the four RPC messages into little-endian bodies and back. An encode and its matching
 * decode must handle the fields in the same order, since the body carries no field names. Decoders
 * read all fixed fields first and test failed() afterwards, which works because a failed read
 * yields zero and the failure sticks. They fill a local struct, so a bad request leaves *out
 * untouched. The frame's own length prefix is neither written nor read here.
 */
#include "platform/rpc/rpc_wire.h"

namespace bd_rpc {

uint32_t reader::u32() {
  const uint8_t* p = bytes(4);
  if (!p) return 0;
  // Bytes 01 02 00 00 give 1 | 2 << 8 = 513.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t reader::u64() {
  // Two statements fix the read order, low word first; operands of one | expression could be
  // evaluated either way round.
  const uint64_t lo = u32();
  const uint64_t hi = u32();
  return lo | hi << 32;
}

const uint8_t* reader::bytes(size_t n) {
  // pos_ never passes size_, so the subtraction cannot wrap, whereas pos_ + n could for a huge n.
  if (failed_ || n > size_ - pos_) {
    failed_ = true;
    return nullptr;
  }
  const uint8_t* p = data_ + pos_;
  pos_ += n;
  return p;
}

void writer::u32(uint32_t v) {
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void writer::u64(uint64_t v) {
  u32(static_cast<uint32_t>(v));
  u32(static_cast<uint32_t>(v >> 32));
}

void writer::bytes(const uint8_t* p, size_t n) {
  if (n) out_.insert(out_.end(), p, p + n);
}

namespace {

// Reads "u32 length, data" that must end the body exactly.
bool read_tail(reader& r, std::vector<uint8_t>* data) {
  const uint32_t length = r.u32();
  // Comparing with left() before the copy keeps a forged length from causing a large allocation.
  if (r.failed() || length != r.left()) return false;
  const uint8_t* p = r.bytes(length);
  if (length && !p) return false;
  data->assign(p, p + length);
  return true;
}

}  // namespace

std::vector<uint8_t> encode(const call_request& c) {
  writer w;
  w.u32(c.op);
  w.u64(c.handle);
  w.i32(c.arg);
  // Kept apart from the length so that present but empty data differs from absent data.
  w.u32(c.has_data ? 1 : 0);
  w.u32(static_cast<uint32_t>(c.data.size()));
  w.bytes(c.data.data(), c.data.size());
  return std::move(w.out());
}

std::vector<uint8_t> encode(const call_reply& c) {
  writer w;
  w.u32(c.status);
  w.i32(c.result);
  w.u64(c.handle);
  w.u32(static_cast<uint32_t>(c.data.size()));
  w.bytes(c.data.data(), c.data.size());
  return std::move(w.out());
}

std::vector<uint8_t> encode(const sink_request& c) {
  writer w;
  w.u32(c.op);
  w.i32(c.client_value);
  w.i32(c.code);
  w.i32(c.value);
  w.u32(c.has_data ? 1 : 0);
  w.u32(static_cast<uint32_t>(c.data.size()));
  w.bytes(c.data.data(), c.data.size());
  return std::move(w.out());
}

std::vector<uint8_t> encode(const sink_reply& c) {
  writer w;
  w.u32(c.status);
  w.i32(c.result);
  return std::move(w.out());
}

uint32_t decode(const uint8_t* body, size_t size, call_request* out) {
  reader r(body, size);
  call_request c;
  c.op = r.u32();
  c.handle = r.u64();
  c.arg = r.i32();
  const uint32_t flags = r.u32();
  c.has_data = flags & 1;
  if (r.failed() || !read_tail(r, &c.data)) return k_status_bad_request;
  // Data without the present flag would let a caller pass a buffer the callee sees as absent.
  if (!c.has_data && !c.data.empty()) return k_status_bad_request;
  *out = std::move(c);
  // Checked after *out is filled, so the caller can still read the op: 7 is accepted, 8 is
  // unknown.
  return out->op < k_served_op_count ? k_status_ok : k_status_unknown_op;
}

uint32_t decode(const uint8_t* body, size_t size, call_reply* out) {
  reader r(body, size);
  call_reply c;
  c.status = r.u32();
  c.result = r.i32();
  c.handle = r.u64();
  if (r.failed() || !read_tail(r, &c.data)) return k_status_bad_request;
  *out = std::move(c);
  return k_status_ok;
}

uint32_t decode(const uint8_t* body, size_t size, sink_request* out) {
  reader r(body, size);
  sink_request c;
  c.op = r.u32();
  c.client_value = r.i32();
  c.code = r.i32();
  c.value = r.i32();
  c.has_data = r.u32() & 1;
  if (r.failed() || !read_tail(r, &c.data)) return k_status_bad_request;
  if (!c.has_data && !c.data.empty()) return k_status_bad_request;
  *out = std::move(c);
  return out->op < k_sink_op_count ? k_status_ok : k_status_unknown_op;
}

uint32_t decode(const uint8_t* body, size_t size, sink_reply* out) {
  reader r(body, size);
  sink_reply c;
  c.status = r.u32();
  c.result = r.i32();
  // No data follows here, so only a body of exactly 8 bytes passes.
  if (r.failed() || r.left() != 0) return k_status_bad_request;
  *out = c;
  return k_status_ok;
}

}  // namespace bd_rpc
