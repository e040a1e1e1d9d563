/*
 * Buffers incoming bytes until a whole record is there, has parse_mirror_records convert it into
 * output_, and pushes the output once a video record arrives. Codec data alone stays in output_,
 * so parameter sets lead the next unit. enable() must succeed before feed() takes bytes.
 */
#include "airplay/mirror/mirror_assembler.h"

#include "airplay/mirror/mirror_records.h"

#include <cstring>
#include <new>

namespace bd_air {

bool mirror_assembler::enable(const uint8_t key[16], const uint8_t iv[16]) {
  // Cleared first, so a failure below leaves feed() ignoring bytes.
  ready_ = false;
  if (!input_) {
    input_.reset(new (std::nothrow) uint8_t[k_mirror_input_size]);
    output_.reset(new (std::nothrow) uint8_t[k_mirror_output_size]);
    if (!input_ || !output_) {
      // input_ alone marks the buffers as present, so both go when either allocation fails.
      input_.reset();
      output_.reset();
      return false;
    }
  }
  drop_all();
  if (!cipher_.init(key, iv)) return false;
  ready_ = true;
  return true;
}

void mirror_assembler::disable() {
  ready_ = false;
  cipher_.clear();
  drop_all();
}

void mirror_assembler::drop_all() {
  read_ = fill_ = 0;
  record_size_ = 0;
  record_pending_ = false;
  output_fill_ = 0;
}

int mirror_assembler::feed(const uint8_t* data, size_t length, const push_fn& push) {
  if (!ready_) return k_taken;
  if (length > k_mirror_input_size - buffered()) {
    drop_all();
    return k_overflow;
  }
  if (length > k_mirror_input_size - fill_) {
    // Move the unconsumed tail to the front only when the new bytes would not fit behind it.
    std::memmove(input_.get(), input_.get() + read_, fill_ - read_);
    fill_ -= read_;
    read_ = 0;
  }
  if (length) std::memcpy(input_.get() + fill_, data, length);
  fill_ += length;

  int result = k_taken;
  while (fill_ > read_) {
    const uint8_t* at = input_.get() + read_;
    if (!record_pending_) {
      if (buffered() < k_record_header) break;
      const record_header h = read_record_header(at);
      if (h.payload_size == 0) {
        read_ += k_record_header;
        continue;
      }
      // A converted record is never longer than its payload, so one within this limit fits an
      // empty output_; the limit also keeps a whole record within input_.
      if (h.payload_size > k_mirror_output_size) {
        drop_all();
        return k_bad_record;
      }
      record_size_ = h.payload_size;
      record_time_ = h.timestamp;
      record_pending_ = true;
    }
    // The parsed header stays pending, so the next call resumes at this check.
    if (buffered() < k_record_header + record_size_) break;

    size_t room = k_mirror_output_size - output_fill_;
    bool video = false;
    if (parse_mirror_records(cipher_, at, k_record_header + record_size_,
                             output_.get() + output_fill_, &room, &video) != 0) {
      drop_all();
      return k_bad_record;
    }
    output_fill_ += room;
    read_ += k_record_header + record_size_;
    record_pending_ = false;
    record_size_ = 0;
    if (video) {
      // When one call completes several units, the last push decides the result.
      result = push ? push(output_.get(), output_fill_, record_time_ms(record_time_)) : 0;
      output_fill_ = 0;
    }
  }
  if (read_ == fill_) read_ = fill_ = 0;
  return result;
}

}  // namespace bd_air
