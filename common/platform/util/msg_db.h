/*
 * Declares message buffers built from doubly linked headers, where a header is a read and a write
 * position in a data block that other headers may share. Writing moves write_ forward and reading
 * moves read_ forward, so lengths and free room are worked out from the pointers. Operations
 * without "block" in their name run over the chain from the header they are called on. The reader
 * and writer classes sit on top, turn integers and strings into bytes of a chain they point to,
 * and keep the first failure for a single check at the end.
 */
#pragma once
// Chains of views on shared, reference-counted data blocks, with big-endian field access.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/platform/util/allocator.h"
#include "common/platform/util/result.h"
#include "common/platform/util/ref_count.h"

namespace wdn {

// Storage of one or more msg_db_t views.
class data_block_t : public ref_count_t<null_lock> {
 public:
  // Storage of size bytes from the allocator, or the caller's data of which len bytes are valid.
  static data_block_t* create(uint32_t size, char* data, uint32_t len, uint32_t flags,
                              i8_allocator_it* a);
  void destroy() override;
  // A block of the same size and allocator; copies the initial bytes unless skip_copy.
  virtual data_block_t* clone(bool skip_copy);

  uint32_t size() const { return size_; }
  char* data() const { return data_; }
  uint32_t initial_free() const { return initial_free_; }
  uint32_t flags() const { return flags_; }
  i8_allocator_it* allocator() const { return alloc_; }

 protected:
  // Constructor and destructor are both out of reach for users, so a block is made by create() or
  // clone() and must be given up through its reference count, not with delete.
  ~data_block_t() override;

 private:
  data_block_t() = default;
  uint32_t size_ = 0;
  char* data_ = nullptr;
  uint32_t initial_free_ = 0;
  uint32_t flags_ = 0;
  i8_allocator_it* alloc_ = nullptr;
  bool owns_ = false;
};

// The length comes before the pointer, the reverse of the POSIX iovec, so an array of these cannot
// be passed where iovec is expected.
struct io_buffer_t {
  size_t len;
  char* ptr;
};

class msg_db_t {
 public:
  // Bits that may be combined: 3 is f_borrowed with f_no_read, and read() then refuses with
  // r_wrong_thread.
  enum : uint32_t { f_borrowed = 1, f_no_read = 2, f_no_write = 4 };

  static msg_db_t* create(uint32_t size);
  static msg_db_t* create_with(uint32_t size, const void* data, uint32_t len, uint32_t flags,
                               i8_allocator_it* a);
  static msg_db_t* init(msg_db_t* h, i8_allocator_it* a, uint32_t flags, uint32_t size,
                        const void* data, uint32_t len);
  static msg_db_t* create_over(data_block_t* block);

  msg_db_t* release();
  static void release_ptr(msg_db_t*& p);
  msg_db_t* release_one();

  uint32_t length() const;
  // Relies on read_ <= write_; a reversed pair would wrap to a huge unsigned length.
  uint32_t block_length() const { return uint32_t(write_ - read_); }
  uint32_t space() const;
  // Counts only the room behind write_. Consumed bytes in front do not return: a 6-byte block
  // written full and read by 2 has block_length() 4 and block_space() 0.
  uint32_t block_space() const { return block_ ? uint32_t(base_ + block_->size() - write_) : 0; }
  uint32_t count() const;

  // A short read still delivers what is there: 10 bytes asked with 4 readable gives r_partial and
  // *out = 4.
  result_t read(void* dst, uint32_t n, uint32_t* out = nullptr, bool advance = true);
  result_t write(const void* src, uint32_t n, uint32_t* out = nullptr);
  // Going past the end returns r_out_of_range but still consumes everything readable, so a failed
  // call is not without effect.
  result_t consume(uint32_t n);
  result_t unconsume(uint32_t n);
  result_t commit(uint32_t n);
  result_t peek(uint32_t offset, void* dst, uint32_t n) const;
  result_t poke(uint32_t offset, const void* src, uint32_t n);
  result_t copy_into(msg_db_t* dst, uint32_t n, uint32_t* out = nullptr) const;

  // On success q belongs to this chain and goes with its release. A header already in the chain is
  // refused with r_invalid_arg.
  result_t append(msg_db_t* q);
  result_t insert_after(msg_db_t* c);
  result_t insert_before(msg_db_t* c);
  msg_db_t* cut_after();
  // Takes the pointer by reference because the head itself may go; it becomes null when every
  // header is empty.
  static void drop_empty(msg_db_t*& p);
  void reset();

  // Shares the blocks instead of copying them, except borrowed storage, which is copied so the
  // result does not depend on the caller's memory.
  msg_db_t* duplicate() const;
  msg_db_t* deep_copy() const;
  msg_db_t* flatten() const;
  // All or nothing: returns null for 0 or for more than the readable bytes. Used-up headers stay
  // in this chain, empty.
  msg_db_t* split_front(uint32_t n);
  msg_db_t* to_buffers(uint32_t* total, io_buffer_t* bufs, uint32_t* count);
  msg_db_t* inverted_copy() const;
  void invert();
  uint32_t crc32() const;

  bool same_content(const msg_db_t* other) const;
  bool same_blocks(const msg_db_t* other) const;
  bool same_block_data(const msg_db_t* other) const;

  bool flags_clear(uint32_t bits) const { return (flags_ & bits) == 0; }
  void clear_flags(uint32_t bits) { flags_ &= ~bits; }

  msg_db_t* prev() const { return prev_; }
  msg_db_t* next() const { return next_; }
  msg_db_t* last();
  char* rd_ptr() const { return read_; }
  char* wr_ptr() const { return write_; }
  char* base() const { return base_; }
  uint32_t flags() const { return flags_; }
  data_block_t* block() const { return block_; }

 private:
  msg_db_t() = default;
  static msg_db_t* alloc_header(i8_allocator_it* a);
  void free_self();
  msg_db_t* dup_one() const;
  msg_db_t* deep_one() const;

  i8_allocator_it* alloc_ = nullptr;
  msg_db_t* prev_ = nullptr;
  msg_db_t* next_ = nullptr;
  char* read_ = nullptr;
  char* write_ = nullptr;
  char* base_ = nullptr;
  uint32_t flags_ = 0;
  data_block_t* block_ = nullptr;
};

// Big-endian reader with a sticky error: parse every field, test ok() once.
class msg_db_reader_t {
 public:
  msg_db_reader_t() = default;
  explicit msg_db_reader_t(msg_db_t* c) { init(c); }
  // Stores the plain pointer, so the caller keeps ownership and the chain must outlive the reader.
  // Calling it again also clears an earlier error.
  void init(msg_db_t* c) {
    chain_ = c;
    error_ = r_ok;
  }
  void read(void* dst, uint32_t n);
  void read_u8(uint8_t& v) { read(&v, 1); }
  void read_u16(uint16_t& v);
  void read_u32(uint32_t& v);
  void read_u64(uint64_t& v);
  void read_u64_pair(uint64_t v[2]);
  // Expects a 32-bit length before the bytes. With length 0, or with fewer bytes than announced, s
  // keeps its old value.
  void read_string(std::string& s);
  bool ok() const { return error_ == r_ok; }
  result_t error() const { return error_; }

 private:
  msg_db_t* chain_ = nullptr;
  result_t error_ = r_ok;
};

class msg_db_writer_t {
 public:
  msg_db_writer_t() = default;
  explicit msg_db_writer_t(msg_db_t* c) { init_writer(c); }
  void init_writer(msg_db_t* c) {
    chain_ = c;
    error_ = r_ok;
  }
  void write(const void* src, uint32_t n);
  void write_u8(uint8_t v) { write(&v, 1); }
  void write_u16(uint16_t v);
  void write_u32(uint32_t v);
  void write_u64(uint64_t v);
  void write_bytes(const void* data, uint32_t n);
  void write_string(const std::string& s);
  bool ok() const { return error_ == r_ok; }
  result_t error() const { return error_; }

 private:
  msg_db_t* chain_ = nullptr;
  result_t error_ = r_ok;
};

}  // namespace wdn
