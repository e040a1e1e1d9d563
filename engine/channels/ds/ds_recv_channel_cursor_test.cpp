// Cursor messages through the DS channel: cursor packets in, the shape at the connected input's
// SetCursor. Raw and Huffman-coded shapes give the same cursor; a malformed shape leaves the one
// before it in place for later position messages.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/channels/ds/ds_recv_channel.h"
#include "engine/channels/rtp/huffman_coder.h"
#include "engine/core/engine_iids.h"
#include "engine/core/share_session.h"
#include "engine/core/task_worker.h"
#include "engine/core/video_frame.h"

namespace Morvia {
namespace {

using Bytes = std::vector<uint8_t>;

// Supplies the channel with a real task worker and buffer pool; the sending and registration calls
// do nothing because only the receive path runs here.
class Session final : public IDSSessionObj {
 public:
  Session() { CreateTaskWorker(&worker_); }
  ~Session() {
    // The destructor body runs before the members are destroyed, so this reference to the worker
    // is given up while pool_ still exists.
    if (worker_) worker_->Release();
  }
  void SetSendOwner(void*) override {}
  void SetChannelEntry(uint32_t, ISessionChannel*) override {}
  void ClearSendOwner() override {}
  void RemoveChannelEntry(uint32_t) override {}
  void SendRtp(uint32_t, const uint8_t*, uint32_t) override {}
  void SendRtcp(uint32_t, const uint8_t*, uint32_t) override {}
  CSimpleBufferPool* GetBufferPool() override { return pool_.Get(); }
  ITaskWorker** GetTaskWorkerSlot() override { return &worker_; }

 private:
  PoolHolder pool_{16};
  ITaskWorker* worker_ = nullptr;
};

struct SeenCursor {
  uint32_t identity = 0;
  ASCursorRecord record;
  Bytes and_plane, colour_plane;
  ASSize display;
  ASPoint position;
};

// Records each SetCursor call for the test thread. The calls arrive on the channel's cursor
// thread, so seen_ is touched only under m_.
class CursorInput final : public CWdNUnknown, public IASInput {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid && *iid == IID_IASInput)
      return WdNGetInterface(static_cast<IASInput*>(this), out);
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t SetCursor(uint32_t identity, const ASCursorRecord* cursor, const ASSize* display,
                    const ASPoint* position, uint32_t) override {
    std::lock_guard<std::mutex> l(m_);
    SeenCursor s;
    s.identity = identity;
    s.record = *cursor;
    // Both planes hold stride * height bytes: the 16 x 2 shape at 1 bit per pixel has a stride of
    // 2, so 4 bytes each. Copying them lets the test compare them after the call has returned, and
    // a null plane leaves its vector empty.
    const size_t plane = size_t(cursor->stride) * size_t(cursor->height);
    if (cursor->plane0) s.and_plane.assign(cursor->plane0, cursor->plane0 + plane);
    if (cursor->plane1) s.colour_plane.assign(cursor->plane1, cursor->plane1 + plane);
    s.display = *display;
    s.position = *position;
    seen_.push_back(s);
    cv_.notify_all();
    return 0;
  }
  int32_t SetPicture(uint32_t, const uint8_t*, uint32_t, const VideoFormat*, const VideoRect*,
                     const VideoRect*, uint32_t, const ASSize*, uint32_t) override {
    return 0;
  }
  // Counts all cursors since the start, not new ones, so one that arrived before the wait still
  // satisfies it. Returns false after 10 seconds without n cursors.
  bool WaitForCount(size_t n) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
  }
  // Returns a copy, because a later push_back may move the elements once the lock is released.
  SeenCursor At(size_t i) {
    std::lock_guard<std::mutex> l(m_);
    return seen_.at(i);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<SeenCursor> seen_;
};

// Appends the most significant byte first: 1280 becomes 00 00 05 00.
void Put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

// A scaled-form 1-bit shape of 16 x 2 pixels at (x, y).
Bytes ShapeMessage(uint32_t id, uint32_t x, uint32_t y, uint8_t fill, bool damaged = false) {
  // Leading byte 2 marks a shape message, 3 a position message. An intact shape takes 59 bytes: 1
  // for the type, ten 32-bit fields, two single bytes, then two bitmaps of 4 bytes, each after its
  // 32-bit length.
  Bytes m = {2};
  for (uint32_t v : {x, y, id, 1280u, 720u, 5u, 6u, 16u, 2u, 2u}) Put32(m, v);
  m.push_back(1);
  m.push_back(1);
  Put32(m, 4);
  // The planes get different bytes so that swapped ones would show: fill 0x10 gives 10 11 12 13
  // here and EF EE ED EC in the colour bitmap.
  for (int i = 0; i < 4; ++i) m.push_back(uint8_t(fill + i));
  Put32(m, damaged ? 3 : 4);  // a colour bitmap short of the rows is refused
  for (int i = 0; i < (damaged ? 3 : 4); ++i) m.push_back(uint8_t(~fill - i));
  return m;
}

// Prefixes the message with its coding: 0 for raw bytes, 1 for Huffman-coded ones.
Bytes Envelope(const Bytes& message, bool coded) {
  if (!coded) {
    Bytes e(message.size() + 1, 0);
    std::memcpy(e.data() + 1, message.data(), message.size());
    return e;
  }
  uint8_t* p = nullptr;
  uint32_t n = 0;
  // EXPECT rather than ASSERT, since a fatal gtest assertion can't be used in a function that
  // returns a value.
  EXPECT_EQ(huffman_encode_buffer(message.data(), uint32_t(message.size()), &p, &n), 0);
  Bytes e(size_t(n) + 1, 1);
  std::memcpy(e.data() + 1, p, n);
  std::free(p);
  return e;
}

class DSCursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = new CursorInput();
    input_->AddRef();
    ASSERT_EQ(CreateTimeSchedule(&schedule_), 0);
    ASSERT_EQ(CreateDSRecvChannel(0x1234, 0, nullptr, schedule_, &session_, &channel_), 0);
    ASSERT_EQ(channel_->Connect(input_), 0);
  }
  void TearDown() override {
    // The channel goes first, while the scheduler, the input and session_ it was given still
    // exist.
    channel_->Release();
    schedule_->Release();
    input_->Release();
  }
  // The envelope in packets of at most `piece` bytes, last packet first.
  void Send(const Bytes& envelope, uint32_t timestamp, size_t piece = 20) {
    std::vector<Bytes> packets;
    for (size_t at = 0; at < envelope.size(); at += piece) {
      const size_t n = std::min(piece, envelope.size() - at);
      // Header of 8 bytes: flags (0x20 first piece, 0x10 last), a zero, the 16-bit sequence number
      // and the timestamp. A raw shape's 60-byte envelope makes three packets flagged 0x20, 0 and
      // 0x10; a position message fits in one, flagged 0x30.
      Bytes p = {uint8_t((at == 0 ? 0x20 : 0) | (at + n == envelope.size() ? 0x10 : 0)), 0,
                 uint8_t(seq_ >> 8), uint8_t(seq_)};
      // Numbers run on across messages, so the stream has no gaps between them; the shared
      // timestamp ties one message's pieces together.
      ++seq_;
      Put32(p, timestamp);
      p.insert(p.end(), envelope.begin() + long(at), envelope.begin() + long(at + n));
      packets.push_back(p);
    }
    // Sending in reverse means the channel has to put the pieces back in order by itself.
    for (auto it = packets.rbegin(); it != packets.rend(); ++it)
      ASSERT_EQ(channel_->ReceiveCursorPacket(0, it->data(), uint32_t(it->size()), 0), 0);
  }
  void ExpectShape(const SeenCursor& c, uint32_t id, uint32_t x, uint8_t fill) {
    EXPECT_EQ(c.identity, id);
    EXPECT_EQ(c.position.x, int32_t(x));
    EXPECT_EQ(c.record.hot_x, 5);
    EXPECT_EQ(c.record.hot_y, 6);
    EXPECT_EQ(c.record.width, 16);
    EXPECT_EQ(c.record.height, 2);
    EXPECT_EQ(c.record.stride, 2);
    EXPECT_EQ(c.record.bits_per_pixel, 1);
    EXPECT_EQ(c.display.width, 1280);
    EXPECT_EQ(c.display.height, 720);
    // ~ works on a promoted int, so the casts are needed to get back to a byte: ~0x10 is -17,
    // which becomes 0xEF.
    EXPECT_EQ(c.and_plane, (Bytes{fill, uint8_t(fill + 1), uint8_t(fill + 2), uint8_t(fill + 3)}));
    EXPECT_EQ(c.colour_plane,
              (Bytes{uint8_t(~fill), uint8_t(~fill - 1), uint8_t(~fill - 2), uint8_t(~fill - 3)}));
  }

  Session session_;
  ITimeSchedule* schedule_ = nullptr;
  IDSRecvChannel* channel_ = nullptr;
  CursorInput* input_ = nullptr;
  uint16_t seq_ = 100;
};

TEST_F(DSCursorTest, RawAndHuffmanShapesReachTheInput) {
  Send(Envelope(ShapeMessage(41, 100, 200, 0x10), false), 1000);
  ASSERT_TRUE(input_->WaitForCount(1));
  ExpectShape(input_->At(0), 41, 100, 0x10);

  Send(Envelope(ShapeMessage(42, 300, 400, 0x80), true), 3000);
  ASSERT_TRUE(input_->WaitForCount(2));
  ExpectShape(input_->At(1), 42, 300, 0x80);

  // A malformed shape is dropped; the next position still draws shape 42.
  Send(Envelope(ShapeMessage(43, 1, 1, 0x55, true), false), 5000);
  // The position names the refused shape 43, yet the cursor delivered must carry identity 42.
  Bytes position = {3};
  for (uint32_t v : {7u, 8u, 43u}) Put32(position, v);
  Send(Envelope(position, false), 7000);
  // Had the damaged shape been delivered, it would be the third cursor and the identity check
  // below would fail.
  ASSERT_TRUE(input_->WaitForCount(3));
  const SeenCursor c = input_->At(2);
  EXPECT_EQ(c.identity, 42u);
  EXPECT_EQ(c.position.x, 7);
  EXPECT_EQ(c.position.y, 8);
  // Only the position has moved; hot spot, display size and both planes must still be those of
  // shape 42.
  ExpectShape(c, 42, 7, 0x80);
}

}  // namespace
}  // namespace Morvia
