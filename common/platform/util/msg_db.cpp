/*
 * Keeps message bytes in chains of headers, each a window onto a reference-counted storage block,
 * so that duplicates and splits can share bytes instead of moving them. Within a header base_ <=
 * read_ <= write_: reading moves read_ forward, writing moves write_, and the unread bytes lie
 * between the two. A new block starts with no holder; the header that takes it adds a reference,
 * and free_self gives it back. Chain operations start at the header they are called on and follow
 * next_. The reader and writer classes put big-endian numbers and length-prefixed strings on top
 * and stop at their first error.
 */
#include "common/platform/util/msg_db.h"

#include <algorithm>
#include <new>

#include "common/platform/util/crc.h"

namespace wdn {

// With data the block wraps the caller's buffer, of which len bytes count as filled: size 100 and
// len 30 give an initial free part of 70. Without data it allocates size bytes and ignores len.
// Null means there was no allocator or no memory for the block object itself.
data_block_t* data_block_t::create(uint32_t size, char* data, uint32_t len, uint32_t flags,
                                   i8_allocator_it* a) {
  if (!a) a = wdn_allocator_t::instance();
  if (!a) return nullptr;
  void* mem = a->alloc(sizeof(data_block_t));
  if (!mem) return nullptr;
  data_block_t* b = new (mem) data_block_t;
  b->alloc_ = a;
  b->flags_ = flags;
  if (data) {
    // Without this limit size - len would wrap round to a huge free part.
    if (len > size) len = size;
    b->size_ = size;
    b->data_ = data;
    b->initial_free_ = size - len;
    // Caller data with flags exactly 1 is only borrowed; other caller data was handed over.
    b->owns_ = flags != 1u;
  } else {
    // When storage can't be had, the block is still returned, with size 0. Callers that need the
    // room must check it, as clone, flatten and inverted_copy do.
    b->data_ = size ? a->alloc(size) : nullptr;
    b->size_ = b->data_ ? size : 0;
    b->initial_free_ = b->size_;
    // Storage the block allocated is always its own, whatever the flags say.
    b->owns_ = true;
  }
  return b;
}

// Memory handed over by the caller goes back through alloc_ with size_, so it must have come from
// that same allocator with that size.
data_block_t::~data_block_t() {
  if (owns_ && data_) alloc_->free(data_, size_);
}

void data_block_t::destroy() {
  // The allocator is saved first, because alloc_ can't be read once the destructor has run.
  i8_allocator_it* a = alloc_;
  this->~data_block_t();
  a->free(this, sizeof(data_block_t));
}

// The new block has the same size and always owns its storage. With skip_copy its bytes are left
// unset; dup_one and deep_one ask for that and then copy the range their own header covers.
data_block_t* data_block_t::clone(bool skip_copy) {
  data_block_t* b = create(size_, nullptr, 0, flags_ & ~1u, alloc_);
  if (!b) return nullptr;
  if (b->size_ != size_) {  // storage allocation failed
    // The new block has no holder yet, so it takes one reference and drops it again to be
    // destroyed the normal way.
    b->add_ref();
    b->release();
    return nullptr;
  }
  b->initial_free_ = initial_free_;
  if (!skip_copy) copy_bytes(size_ - initial_free_, b->data_, data_);
  return b;
}

msg_db_t* msg_db_t::alloc_header(i8_allocator_it* a) {
  if (!a) return nullptr;
  void* mem = a->alloc(sizeof(msg_db_t));
  if (!mem) return nullptr;
  msg_db_t* h = new (mem) msg_db_t;
  h->alloc_ = a;
  return h;
}

// Touches only this header, not its neighbours, so callers must fix or abandon the links
// themselves. block_ may be null here, when building a header failed halfway.
void msg_db_t::free_self() {
  if (block_) block_->release();
  i8_allocator_it* a = alloc_;
  this->~msg_db_t();
  a->free(this, sizeof(msg_db_t));
}

msg_db_t* msg_db_t::create(uint32_t size) { return create_with(size, nullptr, 0, 0, nullptr); }

msg_db_t* msg_db_t::create_with(uint32_t size, const void* data, uint32_t len, uint32_t flags,
                                i8_allocator_it* a) {
  if (!a) a = wdn_allocator_t::instance();
  msg_db_t* h = alloc_header(a);
  if (!h) return nullptr;
  if (!init(h, a, flags, size, data, len)) {
    h->free_self();
    return nullptr;
  }
  return h;
}

// h must not hold a block yet, as the pointer is overwritten without a release. On failure h is
// unchanged and still belongs to the caller.
msg_db_t* msg_db_t::init(msg_db_t* h, i8_allocator_it* a, uint32_t flags, uint32_t size,
                         const void* data, uint32_t len) {
  if (!h) return nullptr;
  if (!a) a = wdn_allocator_t::instance();
  data_block_t* b =
      data_block_t::create(size, static_cast<char*>(const_cast<void*>(data)), len, flags, a);
  if (!b) return nullptr;
  b->add_ref();
  h->alloc_ = a;
  h->prev_ = h->next_ = nullptr;
  h->block_ = b;
  // Storage the block allocated itself isn't borrowed; if the flag stayed, dup_one would copy
  // bytes it could share.
  h->flags_ = data ? flags : flags & ~f_borrowed;
  h->base_ = h->read_ = b->data();
  h->write_ = h->base_ + (b->size() - b->initial_free());
  return h;
}

// The new header starts with the range that was filled when the block was created, whatever other
// headers on the block have read or written since.
msg_db_t* msg_db_t::create_over(data_block_t* block) {
  if (!block) return nullptr;
  msg_db_t* h = alloc_header(block->allocator());
  if (!h) return nullptr;
  block->add_ref();
  h->block_ = block;
  h->flags_ = block->flags();
  h->base_ = h->read_ = block->data();
  h->write_ = h->base_ + (block->size() - block->initial_free());
  return h;
}

// Frees this header and all after it; a header in front stays and becomes the end of its chain.
// The null result lets callers clear their pointer in the same statement.
msg_db_t* msg_db_t::release() {
  if (prev_) prev_->next_ = nullptr;
  msg_db_t* h = this;
  while (h) {
    msg_db_t* n = h->next_;
    h->free_self();
    h = n;
  }
  return nullptr;
}

void msg_db_t::release_ptr(msg_db_t*& p) {
  if (p) p = p->release();
}

msg_db_t* msg_db_t::release_one() {
  msg_db_t* n = next_;
  if (prev_) prev_->next_ = n;
  if (n) n->prev_ = prev_;
  free_self();
  return n;
}

msg_db_t* msg_db_t::last() {
  msg_db_t* h = this;
  while (h->next_) h = h->next_;
  return h;
}

uint32_t msg_db_t::length() const {
  uint32_t n = 0;
  for (const msg_db_t* h = this; h; h = h->next_) n += h->block_length();
  return n;
}

uint32_t msg_db_t::space() const {
  uint32_t n = 0;
  for (const msg_db_t* h = this; h; h = h->next_) n += h->block_space();
  return n;
}

uint32_t msg_db_t::count() const {
  uint32_t n = 0;
  for (const msg_db_t* h = this; h; h = h->next_) ++n;
  return n;
}

// A null dst with advance set skips bytes. Running short is not undone: with 3 and 5 bytes in two
// headers, a read of 10 delivers 8, moves past them and returns r_partial. A header marked
// f_no_read stops the walk, but what came before it is already taken.
result_t msg_db_t::read(void* dst, uint32_t n, uint32_t* out, bool advance) {
  if (!dst && !advance) return r_invalid_arg;
  char* d = static_cast<char*>(dst);
  uint32_t taken = 0;
  result_t r = r_ok;
  for (msg_db_t* h = this; h && taken < n; h = h->next_) {
    if (h->flags_ & f_no_read) {
      r = r_wrong_thread;
      break;
    }
    uint32_t k = std::min(h->block_length(), n - taken);
    if (d) copy_bytes(k, d + taken, h->read_);
    if (advance) h->read_ += k;
    taken += k;
  }
  // Only copied bytes are reported, so a skip gives 0 here even though read_ moved.
  if (out) *out = d ? taken : 0;
  if (r != r_ok) return r;
  return taken < n ? r_partial : r_ok;
}

// Fills the free space of each header in turn, starting with this one. With 2 bytes free here, a
// write of 5 puts 3 behind whatever the next header already holds, so the new bytes are contiguous
// in the chain only if the later headers are empty.
result_t msg_db_t::write(const void* src, uint32_t n, uint32_t* out) {
  if (!src) return r_invalid_arg;
  const char* s = static_cast<const char*>(src);
  uint32_t done = 0;
  result_t r = r_ok;
  for (msg_db_t* h = this; h && done < n; h = h->next_) {
    if (h->flags_ & f_no_write) {
      r = r_wrong_thread;
      break;
    }
    uint32_t k = std::min(h->block_space(), n - done);
    copy_bytes(k, h->write_, s + done);
    h->write_ += k;
    done += k;
  }
  if (out) *out = done;
  if (r != r_ok) return r;
  return done < n ? r_partial : r_ok;
}

// Asking for more than there is still consumes the whole chain before r_out_of_range comes back;
// split_front checks the length first for that reason.
result_t msg_db_t::consume(uint32_t n) {
  for (msg_db_t* h = this; h && n; h = h->next_) {
    uint32_t k = std::min(h->block_length(), n);
    h->read_ += k;
    n -= k;
  }
  return n ? r_out_of_range : r_ok;
}

// Finds the header where reading stopped, then gives bytes back towards this one. With headers of
// 4 and 6 bytes after consume(7), unconsume(5) returns 3 to the second and 2 to the first. It
// doesn't go back past the header it is called on.
result_t msg_db_t::unconsume(uint32_t n) {
  msg_db_t* h = this;
  while (h->block_length() == 0 && h->next_) h = h->next_;
  for (;;) {
    uint32_t k = std::min(uint32_t(h->read_ - h->base_), n);
    h->read_ -= k;
    n -= k;
    if (!n || h == this) break;
    h = h->prev_;
  }
  return n ? r_out_of_range : r_ok;
}

// For bytes the caller has already placed directly behind write_; it spreads n over the headers in
// the same order as write.
result_t msg_db_t::commit(uint32_t n) {
  for (msg_db_t* h = this; h && n; h = h->next_) {
    uint32_t k = std::min(h->block_space(), n);
    h->write_ += k;
    n -= k;
  }
  return n ? r_out_of_range : r_ok;
}

result_t msg_db_t::peek(uint32_t offset, void* dst, uint32_t n) const {
  // The sum is made in 64 bits, since offset 0xFFFFFFF0 plus 0x20 would wrap to 0x10 in 32 and
  // pass the check.
  if (n == 0 || !dst || uint64_t(length()) < uint64_t(offset) + n) return r_invalid_arg;
  char* d = static_cast<char*>(dst);
  for (const msg_db_t* h = this; h && n; h = h->next_) {
    uint32_t len = h->block_length();
    // offset becomes relative to the next header: offset 5 over headers of 4 and 6 bytes skips the
    // first and starts at byte 1 of the second.
    if (offset >= len) {
      offset -= len;
      continue;
    }
    uint32_t k = std::min(len - offset, n);
    copy_bytes(k, d, h->read_ + offset);
    d += k;
    n -= k;
    offset = 0;
  }
  return r_ok;
}

// Overwrites unread bytes in place and can't make the chain longer. The change goes into the block
// itself, so every header sharing it sees the new bytes.
result_t msg_db_t::poke(uint32_t offset, const void* src, uint32_t n) {
  if (n == 0 || !src || uint64_t(length()) < uint64_t(offset) + n) return r_invalid_arg;
  const char* s = static_cast<const char*>(src);
  for (msg_db_t* h = this; h && n; h = h->next_) {
    uint32_t len = h->block_length();
    if (offset >= len) {
      offset -= len;
      continue;
    }
    uint32_t k = std::min(len - offset, n);
    copy_bytes(k, h->read_ + offset, s);
    s += k;
    n -= k;
    offset = 0;
  }
  return r_ok;
}

// n must be at least the chain's length, and r_ok needs it to be exactly that. For 8 bytes, n = 5
// is refused untouched, n = 8 succeeds, and n = 10 copies all 8 but returns r_partial.
result_t msg_db_t::copy_into(msg_db_t* dst, uint32_t n, uint32_t* out) const {
  if (!dst || n == 0) return r_invalid_arg;
  if (n < length()) return r_buffer_too_small;
  uint32_t total = 0;
  for (const msg_db_t* h = this; h && total < n; h = h->next_) {
    uint32_t len = h->block_length(), w = 0;
    if (!len) continue;
    dst->write(h->read_, len, &w);
    total += w;
    if (w < len) break;
  }
  if (out) *out = total;
  return total == n ? r_ok : r_partial;
}

result_t msg_db_t::append(msg_db_t* q) {
  if (!q) return r_wrong_thread;
  msg_db_t* h = this;
  for (;;) {
    // Finding q on the way means it is already in this chain, and linking it again would close a
    // loop.
    if (h == q) return r_invalid_arg;
    if (!h->next_) break;
    h = h->next_;
  }
  h->next_ = q;
  q->prev_ = h;
  return r_ok;
}

result_t msg_db_t::insert_after(msg_db_t* c) {
  if (!c || c == this) return r_invalid_arg;
  msg_db_t* cl = c->last();
  cl->next_ = next_;
  if (next_) next_->prev_ = cl;
  next_ = c;
  c->prev_ = this;
  return r_ok;
}

// Puts the whole chain starting at c in front. If this was the head, c is the head now, and a
// caller's head pointer has to follow.
result_t msg_db_t::insert_before(msg_db_t* c) {
  if (!c || c == this) return r_invalid_arg;
  msg_db_t* cl = c->last();
  c->prev_ = prev_;
  if (prev_) prev_->next_ = c;
  cl->next_ = this;
  prev_ = cl;
  return r_ok;
}

msg_db_t* msg_db_t::cut_after() {
  msg_db_t* n = next_;
  if (n) {
    n->prev_ = nullptr;
    next_ = nullptr;
  }
  return n;
}

// p must be the head of its chain. It ends up at the first header that has unread bytes, or null
// when all were empty and have been freed.
void msg_db_t::drop_empty(msg_db_t*& p) {
  msg_db_t* first = nullptr;
  msg_db_t* h = p;
  while (h) {
    if (h->block_length() == 0) {
      h = h->release_one();
    } else {
      if (!first) first = h;
      h = h->next_;
    }
  }
  if (first) first->prev_ = nullptr;
  p = first;
}

void msg_db_t::reset() {
  for (msg_db_t* h = this; h; h = h->next_) {
    h->read_ = h->write_ = h->base_;
    h->flags_ &= ~f_no_write;
  }
}

// The copy gets read and write positions of its own, but normally shares the block, so moving one
// header leaves the other where it was while changed bytes show in both.
msg_db_t* msg_db_t::dup_one() const {
  msg_db_t* d = alloc_header(alloc_);
  if (!d) return nullptr;
  if (flags_ & f_borrowed) {
    // Borrowed bytes may be reused by their owner: the copy gets storage of its own.
    data_block_t* b = block_ ? block_->clone(true) : nullptr;
    if (!b) {
      d->free_self();
      return nullptr;
    }
    b->add_ref();
    d->block_ = b;
    d->base_ = b->data();
    // Copies from base_ and not from read_, so the bytes already read come along and unconsume
    // works on the copy too.
    copy_bytes(size_t(write_ - base_), d->base_, base_);
    d->read_ = d->base_ + (read_ - base_);
    d->write_ = d->base_ + (write_ - base_);
    d->flags_ = flags_ & ~f_borrowed;
  } else {
    if (block_) block_->add_ref();
    d->block_ = block_;
    d->base_ = base_;
    d->read_ = read_;
    d->write_ = write_;
    d->flags_ = flags_;
  }
  return d;
}

namespace {
// Builds a chain of one new header per source header; all or nothing.
template <class F>
msg_db_t* copy_chain(const msg_db_t* src, F make_one) {
  msg_db_t* head = nullptr;
  msg_db_t* tail = nullptr;
  for (const msg_db_t* h = src; h; h = h->next()) {
    msg_db_t* d = make_one(h);
    if (!d) {
      if (head) head->release();
      return nullptr;
    }
    // Appending to the tail avoids walking the growing copy again for each header.
    if (tail)
      tail->append(d);
    else
      head = d;
    tail = d;
  }
  return head;
}
}  // namespace

msg_db_t* msg_db_t::duplicate() const {
  return copy_chain(this, [](const msg_db_t* h) { return h->dup_one(); });
}

// Always takes new storage and copies only the unread bytes, moved to its start. With read_ at 20
// and write_ at 50 in a block of 100, the copy has 30 bytes at offset 0 and 70 behind them.
msg_db_t* msg_db_t::deep_one() const {
  msg_db_t* d = alloc_header(alloc_);
  data_block_t* b = (d && block_) ? block_->clone(true) : nullptr;
  if (!b) {
    if (d) d->free_self();
    return nullptr;
  }
  b->add_ref();
  d->block_ = b;
  d->base_ = d->read_ = b->data();
  copy_bytes(block_length(), d->base_, read_);
  d->write_ = d->base_ + block_length();
  // Unless the header is borrowed, the flags come from the block, so flags changed on the header
  // alone are not carried over.
  d->flags_ = (flags_ & f_borrowed) ? flags_ & ~f_borrowed : block_->flags() & ~f_borrowed;
  return d;
}

msg_db_t* msg_db_t::deep_copy() const {
  return copy_chain(this, [](const msg_db_t* h) { return h->deep_one(); });
}

msg_db_t* msg_db_t::flatten() const {
  uint32_t len = length();
  // When the first header holds every byte, a duplicate that shares its block is enough.
  if (block_length() == len) return duplicate();
  msg_db_t* d = create_with(len, nullptr, 0, 0, alloc_);
  if (!d) return nullptr;
  if (d->block_space() < len) {
    d->release();
    return nullptr;
  }
  for (const msg_db_t* h = this; h; h = h->next_) d->write(h->read_, h->block_length());
  return d;
}

// The source keeps its headers and only their read positions move. Taking 7 from headers of 4 and
// 6 bytes returns pieces of 4 and 3 and leaves 0 and 3 unread; drop_empty can remove the emptied
// header.
msg_db_t* msg_db_t::split_front(uint32_t n) {
  if (n == 0 || length() < n) return nullptr;
  // Copy first, move the source only once every copy exists.
  msg_db_t* head = nullptr;
  msg_db_t* tail = nullptr;
  uint32_t rem = n;
  for (msg_db_t* h = this; h && rem; h = h->next_) {
    uint32_t k = std::min(h->block_length(), rem);
    if (!k) continue;
    msg_db_t* d = h->dup_one();
    if (!d) {
      if (head) head->release();
      return nullptr;
    }
    // On a shared block the bytes after this write_ are still the source's unread data, so the
    // front piece must not be written to any further.
    d->write_ = d->read_ + k;
    rem -= k;
    if (tail)
      tail->append(d);
    else
      head = d;
    tail = d;
  }
  consume(n);
  return head;
}

// count goes in as the capacity of bufs and comes out as the entries used. The result is the first
// header with data that didn't fit, from which the next call can go on, or null when the chain is
// done. The entries point into the blocks, so the headers must stay alive while they are used.
msg_db_t* msg_db_t::to_buffers(uint32_t* total, io_buffer_t* bufs, uint32_t* count) {
  uint32_t filled = 0, sum = 0, cap = count ? *count : 0;
  msg_db_t* h = this;
  for (; h; h = h->next_) {
    uint32_t len = h->block_length();
    if (!len) continue;
    if (filled == cap || !bufs) break;
    bufs[filled].len = len;
    bufs[filled].ptr = h->read_;
    ++filled;
    sum += len;
  }
  if (count) *count = filled;
  if (total) *total = sum;
  return h;
}

msg_db_t* msg_db_t::inverted_copy() const {
  uint32_t len = length();
  msg_db_t* d = create_with(len, nullptr, 0, 0, alloc_);
  if (!d) return nullptr;
  if (d->block_space() < len) {
    d->release();
    return nullptr;
  }
  // These stores go through write_ with no limit of their own and rely on the space check above.
  for (const msg_db_t* h = this; h; h = h->next_)
    for (const char* p = h->read_; p != h->write_; ++p) *d->write_++ = char(~*p);
  return d;
}

void msg_db_t::invert() {
  for (msg_db_t* h = this; h; h = h->next_)
    for (char* p = h->read_; p != h->write_; ++p) *p = char(~*p);
}

uint32_t msg_db_t::crc32() const {
  uint32_t crc = 0;
  for (const msg_db_t* h = this; h; h = h->next_) crc32_update(crc, h->read_, h->block_length());
  return crc;
}

bool msg_db_t::same_content(const msg_db_t* other) const {
  if (!other) return false;
  if (length() != other->length()) return false;
  const msg_db_t* a = this;
  const msg_db_t* b = other;
  const char* pa = a->read_;
  const char* pb = b->read_;
  for (;;) {
    // Passing over used-up and empty headers on both sides means each round compares at least one
    // byte. Split as 3+2 against 1+4, five bytes are compared in steps of 1, 2 and 2.
    while (a && pa == a->write_) {
      a = a->next_;
      pa = a ? a->read_ : nullptr;
    }
    while (b && pb == b->write_) {
      b = b->next_;
      pb = b ? b->read_ : nullptr;
    }
    if (!a || !b) return !a && !b;
    size_t k = std::min(size_t(a->write_ - pa), size_t(b->write_ - pb));
    if (std::memcmp(pa, pb, k) != 0) return false;
    pa += k;
    pb += k;
  }
}

namespace {
// Asks for equal unread bytes in separate storage, the relation deep_one creates; two headers with
// the same base fail even though their bytes agree.
bool view_equal(const msg_db_t* a, const msg_db_t* b) {
  if (!b || a->base() == b->base()) return false;
  if ((a->flags() & msg_db_t::f_borrowed) && (b->flags() & msg_db_t::f_borrowed)) return false;
  return a->block_length() == b->block_length() &&
         std::memcmp(a->rd_ptr(), b->rd_ptr(), a->block_length()) == 0;
}
// Follows what dup_one does: a duplicate of an unborrowed header has the same pointers, while a
// borrowed one was copied and has to be compared by its bytes.
bool header_equal(const msg_db_t* a, const msg_db_t* b) {
  bool ba = a->flags() & msg_db_t::f_borrowed, bb = b->flags() & msg_db_t::f_borrowed;
  if (ba && bb) return false;
  if (ba || bb) return view_equal(a, b);
  return a->rd_ptr() == b->rd_ptr() && a->wr_ptr() == b->wr_ptr();
}
}  // namespace

bool msg_db_t::same_blocks(const msg_db_t* other) const {
  // Equal counts let the loop below test only a, since b can't run out first.
  if (!other || count() != other->count()) return false;
  for (const msg_db_t *a = this, *b = other; a; a = a->next_, b = b->next_)
    if (!header_equal(a, b)) return false;
  return true;
}

bool msg_db_t::same_block_data(const msg_db_t* other) const {
  if (!other || count() != other->count()) return false;
  for (const msg_db_t *a = this, *b = other; a; a = a->next_, b = b->next_)
    if (!view_equal(a, b)) return false;
  return true;
}

// The first error sticks and turns later reads into no-ops, so a caller can read a whole record
// and check once at the end.
void msg_db_reader_t::read(void* dst, uint32_t n) {
  if (error_) return;
  error_ = chain_ ? chain_->read(dst, n, nullptr, true) : r_invalid_arg;
}

void msg_db_reader_t::read_u16(uint16_t& v) {
  uint8_t b[2] = {};
  read(b, 2);
  // On failure v keeps its old value, although the bytes that were there have been consumed.
  if (error_) return;
  v = uint16_t(b[0] << 8 | b[1]);
}

void msg_db_reader_t::read_u32(uint32_t& v) {
  uint8_t b[4] = {};
  read(b, 4);
  if (error_) return;
  v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

void msg_db_reader_t::read_u64(uint64_t& v) {
  uint8_t b[8] = {};
  read(b, 8);
  if (error_) return;
  v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | b[i];
}

void msg_db_reader_t::read_u64_pair(uint64_t v[2]) {
  read_u64(v[0]);
  read_u64(v[1]);
}

void msg_db_reader_t::read_string(std::string& s) {
  uint32_t len = 0;
  read_u32(len);
  if (error_ || len == 0) return;
  // Compares the announced length with what is really left before allocating, so a corrupt prefix
  // can't ask for gigabytes.
  if (chain_->length() < len) {
    error_ = r_partial;
    return;
  }
  // Reads into a temporary, so s changes only after the whole string has arrived.
  std::string t(len, '\0');
  read(t.data(), len);
  if (!error_) s.swap(t);
}

void msg_db_writer_t::write(const void* src, uint32_t n) {
  if (error_) return;
  error_ = chain_ ? chain_->write(src, n) : r_invalid_arg;
}

void msg_db_writer_t::write_u16(uint16_t v) {
  uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
  write(b, 2);
}

void msg_db_writer_t::write_u32(uint32_t v) {
  uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  write(b, 4);
}

void msg_db_writer_t::write_u64(uint64_t v) {
  uint8_t b[8];
  // The highest byte goes first: the shift runs from 56 down to 0, the order read_u64 expects.
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (56 - 8 * i));
  write(b, 8);
}

void msg_db_writer_t::write_bytes(const void* data, uint32_t n) {
  write_u32(n);
  // Zero bytes write just the prefix; passing a null pointer on to write would record an error.
  if (n > 0) write(data, n);
}

void msg_db_writer_t::write_string(const std::string& s) {
  // The prefix has 32 bits, so the string must be shorter than 4 GiB.
  write_bytes(s.data(), uint32_t(s.size()));
}

}  // namespace wdn
