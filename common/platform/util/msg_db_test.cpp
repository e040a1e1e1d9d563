/*
 * Tests message chains in two ways: a long random run against a simple model, and small fixed
 * cases for results at the limits. The random test repeats each change on a deque of bytes and
 * compares contents after every step, so an error shows up at the operation that caused it. The
 * fixed tests cover partial reads and writes, relinking of headers, borrowed and handed-over
 * storage, big-endian fields across block borders, checksums and inversion. Chains are released by
 * hand, since the tests hold plain pointers.
 */
#include "common/platform/util/msg_db.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "common/platform/util/crc.h"

namespace {

using wdn::msg_db_t;

// Reads the headers directly instead of through read(), so it consumes nothing and gives a second
// opinion on what the chain holds.
std::string content(const msg_db_t* c) {
  std::string s;
  for (; c; c = c->next()) s.append(c->rd_ptr(), c->block_length());
  return s;
}

// A chain of empty headers with the given capacities.
msg_db_t* chain_of(std::initializer_list<uint32_t> sizes) {
  // The caller owns the returned chain; releasing the head releases the appended headers too.
  msg_db_t* head = nullptr;
  for (uint32_t s : sizes) {
    msg_db_t* h = msg_db_t::create(s);
    if (head)
      EXPECT_EQ(head->append(h), 0);
    else
      head = h;
  }
  return head;
}

uint32_t crc_ref(const std::string& s) {
  // The checksum starts at 0 and crc32_update() both updates c and returns it.
  uint32_t c = 0;
  return wdn::crc32_update(c, s.data(), s.size());
}

// Random operations against a byte-deque model: writes fill the chain from the front, so the
// readable bytes are always the model's sequence.
TEST(MsgDb, RandomOperationsMatchModel) {
  // The fixed seed makes a failing round repeat exactly.
  std::mt19937 rng(1234);
  for (int round = 0; round < 40; ++round) {
    // Braces evaluate their elements from left to right, so the sizes are the same in every run
    // with this seed. The zero-capacity header in the middle makes operations step over a block
    // that can hold nothing.
    msg_db_t* c = chain_of({uint32_t(rng() % 40 + 1), uint32_t(rng() % 40 + 1),
                            uint32_t(rng() % 200 + 1), 0, uint32_t(rng() % 9 + 1)});
    std::deque<char> model;
    // Falls with writes and never rises, because reading does not give room back: with room 10,
    // writing 6 and reading 6 leaves 4.
    uint32_t room = c->space();
    for (int step = 0; step < 200; ++step) {
      // Ranges from 0 to 49, often more than what is left to read or write, so the partial and
      // failing results come up as well.
      uint32_t n = rng() % 50;
      switch (rng() % 7) {
        case 0: {
          std::string bytes(n, '\0');
          for (auto& ch : bytes) ch = char(rng());
          uint32_t out = 0;
          wdn::result_t r = c->write(bytes.data(), n, &out);
          uint32_t fit = std::min(n, room);
          EXPECT_EQ(out, fit);
          EXPECT_EQ(r, fit < n ? wdn::r_partial : wdn::r_ok);
          model.insert(model.end(), bytes.begin(), bytes.begin() + fit);
          room -= fit;
          break;
        }
        case 1: {
          // The extra element keeps data() from being null when n is 0, since a null destination
          // has its own meaning in read().
          std::vector<char> got(n + 1);
          uint32_t out = 0;
          wdn::result_t r = c->read(got.data(), n, &out, true);
          uint32_t have = std::min<uint32_t>(n, uint32_t(model.size()));
          EXPECT_EQ(out, have);
          EXPECT_EQ(r, have < n ? wdn::r_partial : wdn::r_ok);
          EXPECT_TRUE(std::equal(got.begin(), got.begin() + have, model.begin()));
          model.erase(model.begin(), model.begin() + have);
          break;
        }
        case 2: {
          uint32_t off = model.empty() ? 0 : rng() % model.size();
          // With bytes in the model, off + k never exceeds its size: for 10 bytes and off 7, k is
          // 1 to 3. Only an empty model, with off 0 and k 1, reaches the r_invalid_arg branch.
          uint32_t k = model.size() > off ? rng() % (model.size() - off) + 1 : 1;
          std::vector<char> got(k);
          wdn::result_t r = c->peek(off, got.data(), k);
          if (off + k <= model.size()) {
            EXPECT_EQ(r, 0);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), model.begin() + off));
          } else {
            EXPECT_EQ(r, wdn::r_invalid_arg);
          }
          break;
        }
        case 3: {
          msg_db_t* f = c->split_front(n);
          // Unlike read(), asking for too much takes nothing: with 10 bytes readable, n = 12 gives
          // null and the model stays as it is.
          if (n == 0 || n > model.size()) {
            EXPECT_EQ(f, nullptr);
          } else {
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(content(f), std::string(model.begin(), model.begin() + n));
            model.erase(model.begin(), model.begin() + n);
            f->release();
          }
          break;
        }
        case 4: {
          // The three copies differ in storage: the duplicate must share the blocks of c, while
          // the other two are only compared by content. Releasing them must leave c intact, which
          // the checks after the switch confirm.
          msg_db_t* d = c->duplicate();
          EXPECT_TRUE(d->same_content(c));
          EXPECT_TRUE(d->same_blocks(c));
          msg_db_t* flat = c->flatten();
          EXPECT_EQ(content(flat), content(c));
          msg_db_t* deep = c->deep_copy();
          EXPECT_TRUE(deep->same_content(c));
          d->release();
          flat->release();
          deep->release();
          break;
        }
        case 5: {
          wdn::result_t r = c->consume(n);
          EXPECT_EQ(r, n > model.size() ? wdn::r_out_of_range : wdn::r_ok);
          // The model drops min(n, size) bytes even when r_out_of_range is expected, because
          // consume() empties the chain before it reports the shortage.
          model.erase(model.begin(), model.begin() + std::min<size_t>(n, model.size()));
          break;
        }
        case 6:
          // The checksum must not depend on where the block borders fall, so it is compared with
          // one pass over the joined bytes.
          EXPECT_EQ(c->crc32(), crc_ref(std::string(model.begin(), model.end())));
          break;
      }
      // ASSERT rather than EXPECT: once model and chain differ, the later steps would only report
      // follow-up errors.
      ASSERT_EQ(c->length(), model.size());
      ASSERT_EQ(content(c), std::string(model.begin(), model.end()));
    }
    c->release();
  }
}

TEST(MsgDb, ReadWriteEdgeCases) {
  msg_db_t* c = msg_db_t::create(6);
  ASSERT_EQ(c->write("abcdef", 6), 0);
  // A value no call here would produce, so the 0 below proves that out was written.
  uint32_t out = 99;
  EXPECT_EQ(c->read(nullptr, 2, &out, true), 0);  // skip without destination
  EXPECT_EQ(out, 0u);
  // Without a destination and without advancing, the call could have no effect, and it is
  // rejected.
  EXPECT_EQ(c->read(nullptr, 2, &out, false), wdn::r_invalid_arg);
  char buf[10];
  EXPECT_EQ(c->read(buf, 10, &out, true), wdn::r_partial);
  EXPECT_EQ(out, 4u);
  EXPECT_EQ(std::string(buf, 4), "cdef");
  // The reads took 2 and 4 bytes, so stepping back 6 reaches the start of the block, and one more
  // byte is out of range.
  EXPECT_EQ(c->unconsume(6), 0);
  EXPECT_EQ(c->length(), 6u);
  EXPECT_EQ(c->unconsume(1), wdn::r_out_of_range);
  c->release();

  msg_db_t* w = msg_db_t::create(4);
  EXPECT_EQ(w->write("123456", 6, &out), wdn::r_partial);
  EXPECT_EQ(out, 4u);
  EXPECT_EQ(w->consume(9), wdn::r_out_of_range);
  EXPECT_EQ(w->length(), 0u);
  // Both positions return to the start, which makes the full 4 bytes of capacity usable again.
  w->reset();
  EXPECT_EQ(w->commit(3), 0);
  // Only 1 byte of room is left, so the call fails but still commits that byte: 3 + 1 gives the
  // length of 4 below.
  EXPECT_EQ(w->commit(3), wdn::r_out_of_range);
  EXPECT_EQ(w->length(), 4u);
  w->release();
}

TEST(MsgDb, ChainStructure) {
  msg_db_t* c = chain_of({4, 4, 4});
  msg_db_t* last = c->last();
  EXPECT_EQ(c->append(last), wdn::r_invalid_arg);
  EXPECT_EQ(c->count(), 3u);
  EXPECT_EQ(c->append(nullptr), wdn::r_wrong_thread);
  // Fills the headers with 4, 4 and 2 bytes, so the split that follows has to cross two borders.
  c->write("abcdefghij", 10);
  msg_db_t* all = c->split_front(10);
  EXPECT_EQ(content(all), "abcdefghij");
  EXPECT_EQ(c->count(), 3u);  // used-up headers stay, empty
  EXPECT_EQ(c->length(), 0u);
  EXPECT_EQ(c->split_front(0), nullptr);
  msg_db_t::drop_empty(c);
  EXPECT_EQ(c, nullptr);
  // Cuts behind the first header, which holds 4 bytes; both parts are separate chains until
  // insert_after() joins them, and then one release covers all.
  msg_db_t* tail = all->cut_after();
  EXPECT_EQ(content(all), "abcd");
  EXPECT_EQ(content(tail), "efghij");
  EXPECT_EQ(all->insert_after(tail), 0);
  EXPECT_EQ(content(all), "abcdefghij");
  all->release();

  msg_db_t* three = chain_of({8, 8, 8});
  three->write("xyz", 3);
  msg_db_t* flat = three->flatten();  // the first header holds everything: a duplicate
  EXPECT_EQ(flat->count(), 3u);
  flat->release();
  three->release();
}

TEST(MsgDb, BorrowedStorageIsCopiedOnDuplicate) {
  char user[8] = "secret!";
  // Capacity is 8 and 7 bytes are valid, which leaves the terminating zero out of the content.
  msg_db_t* b = msg_db_t::create_with(8, user, 7, msg_db_t::f_borrowed, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->flags() & msg_db_t::f_borrowed, msg_db_t::f_borrowed);
  msg_db_t* d = b->duplicate();
  // Overwriting the caller's array after the duplicate was made shows that d has bytes of its own.
  std::memset(user, 'x', 7);
  EXPECT_EQ(content(d), "secret!");
  EXPECT_EQ(d->flags() & msg_db_t::f_borrowed, 0u);
  b->release();  // flags exactly 1: the caller's bytes are not freed
  d->release();

  // Flags 3: the caller handed the storage over; the block frees it with its allocator.
  char* owned = wdn::wdn_allocator_t::instance()->alloc(16);
  msg_db_t* o = msg_db_t::create_with(16, owned, 3, 3, nullptr);
  uint32_t out;
  EXPECT_EQ(o->read(nullptr, 1, &out, true), wdn::r_wrong_thread);  // read refused
  o->release();
}

TEST(MsgDb, BigEndianReaderWriter) {
  // The small blocks split the integers: the 16-bit value fits in the first, the 32-bit one is cut
  // 1 + 3 and the 64-bit one 2 + 6.
  msg_db_t* c = chain_of({3, 5, 64});
  wdn::msg_db_writer_t w(c);
  w.write_u16(0x0102);
  w.write_u32(0x03040506);
  w.write_u64(0x0708090a0b0c0d0eull);
  w.write_string("hello");
  ASSERT_TRUE(w.ok());
  uint8_t raw[6];
  // peek() leaves the read position alone, so the reader below still starts at the first byte.
  c->peek(0, raw, 6);
  EXPECT_EQ(std::vector<uint8_t>(raw, raw + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  wdn::msg_db_reader_t r(c);
  uint16_t a = 0;
  uint32_t b = 0;
  uint64_t d = 0;
  std::string s = "keep";
  r.read_u16(a);
  r.read_u32(b);
  r.read_u64(d);
  r.read_string(s);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(a, 0x0102);
  EXPECT_EQ(b, 0x03040506u);
  EXPECT_EQ(d, 0x0708090a0b0c0d0eull);
  EXPECT_EQ(s, "hello");
  c->release();

  // A length of 5 with 3 bytes behind it: error 11, the 3 bytes stay.
  msg_db_t* shortc = msg_db_t::create(16);
  wdn::msg_db_writer_t w2(shortc);
  w2.write_u32(5);
  w2.write("abc", 3);
  wdn::msg_db_reader_t r2(shortc);
  std::string t = "old";
  r2.read_string(t);
  EXPECT_EQ(r2.error(), wdn::r_partial);
  EXPECT_EQ(t, "old");
  EXPECT_EQ(shortc->length(), 3u);
  shortc->release();

  msg_db_t* zero = msg_db_t::create(4);
  wdn::msg_db_writer_t(zero).write_u32(0);
  wdn::msg_db_reader_t r3(zero);
  r3.read_string(t);
  EXPECT_TRUE(r3.ok());
  EXPECT_EQ(t, "old");
  zero->release();
}

TEST(MsgDb, CrcAndInversion) {
  msg_db_t* c = msg_db_t::create(16);
  c->write("abc", 3);
  uint32_t ref = 0;
  wdn::crc32_update(ref, "abc", 3);
  EXPECT_EQ(c->crc32(), ref);
  // Taken before c is inverted in place; afterwards both must hold the same bytes, which also
  // shows that the copy does not share storage with c.
  msg_db_t* inv = c->inverted_copy();
  ASSERT_NE(inv, nullptr);
  c->invert();
  EXPECT_TRUE(inv->same_content(c));
  inv->release();
  c->release();
}

}  // namespace
