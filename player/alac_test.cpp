/*
 * Checks the decoder in two ways. FFmpeg encodes generated PCM, the packets are demuxed and
 * decoded with the parameters from its cookie, and the result must equal the input byte for byte.
 * Uncompressed frames, built bit by bit in escape_frame and decoded with a state from stereo16,
 * cover exact output, short frames and refusals. The first group needs the ffmpeg program to be
 * installed.
 */
#include "player/alac.h"

#include <gtest/gtest.h>

#include <cstring>

#include "player/test_media.h"

namespace ns_liveplay {
namespace {

using test::scratch_dir;

struct alac_deleter {
  void operator()(alac_state_t* s) const { alac_destroy(s); }
};
using alac_ptr = std::unique_ptr<alac_state_t, alac_deleter>;

// FFmpeg's 36-byte cookie: atom size, "alac", version, then the 24 parameter bytes.
alac_ptr state_from_cookie(const std::vector<uint8_t>& extradata, int bits, int channels) {
  alac_ptr s(alac_create(bits, channels));
  if (!s || extradata.size() < 36) return nullptr;
  // The parameters are bytes 12 to 35 of extradata. alac_set_info skips 24 bytes of its own, hence
  // the zero padding in front of them.
  std::vector<uint8_t> cookie(24, 0);
  cookie.insert(cookie.end(), extradata.begin() + 12, extradata.begin() + 36);
  if (alac_set_info(s.get(), cookie.data(), cookie.size()) != 0) return nullptr;
  return s;
}

struct ffmpeg_case {
  int channels;
  int bits;
  const char* options;
};

class AlacFfmpeg : public ::testing::TestWithParam<ffmpeg_case> {};

TEST_P(AlacFfmpeg, DecodesFfmpegEncodingBitExact) {
  const ffmpeg_case c = GetParam();
  scratch_dir dir;
  const int frames = 4096 * 3 + 1234;  // a short final frame
  std::vector<uint8_t> pcm = test::make_pcm(frames, c.channels, c.bits, 7 + c.channels + c.bits);
  ASSERT_TRUE(test::write_file(dir.file("in.raw"), pcm.data(), pcm.size()));
  const std::string fmt = c.bits == 16 ? "s16le" : "s24le";
  // FFmpeg has no 24-bit sample format, so 24-bit input is passed to the encoder as s32p.
  const std::string sample_fmt = c.bits == 16 ? "s16p" : "s32p";
  ASSERT_TRUE(test::run("ffmpeg -nostdin -y -f " + fmt + " -ar 44100 -ac " +
                        std::to_string(c.channels) + " -i " + dir.file("in.raw") +
                        " -c:a alac -sample_fmt " + sample_fmt + " " + c.options + " " +
                        dir.file("out.m4a")));
  test::demuxed_t d;
  ASSERT_TRUE(test::demux(dir.file("out.m4a"), &d));
  alac_ptr s = state_from_cookie(d.extradata, c.bits, c.channels);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bit_depth, c.bits);
  // With 4096 samples a frame, the 13522 of the input split into three full packets and one of
  // 1234.
  EXPECT_EQ(s->frame_length, 4096u);

  std::vector<uint8_t> decoded, frame(size_t(s->frame_length) * s->bytes_per_frame);
  for (const auto& p : d.packets) {
    uint32_t n = 0;
    ASSERT_EQ(alac_decode_frame(s.get(), p.data(), p.size(), frame.data(), frame.size(), &n), 0);
    decoded.insert(decoded.end(), frame.begin(), frame.begin() + n);
  }
  // The final packet is shorter than frame_length, so a decoder that ignored the packet's own
  // sample count would fail on the size.
  ASSERT_EQ(decoded.size(), pcm.size());
  EXPECT_TRUE(decoded == pcm);
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, AlacFfmpeg,
    ::testing::Values(ffmpeg_case{2, 16, "-compression_level 0"},
                      ffmpeg_case{2, 16, "-compression_level 1"},
                      ffmpeg_case{2, 16, "-compression_level 2"},
                      ffmpeg_case{2, 16, "-min_prediction_order 1 -max_prediction_order 1"},
                      ffmpeg_case{2, 16, "-min_prediction_order 30 -max_prediction_order 30"},
                      ffmpeg_case{1, 16, "-compression_level 2"},
                      ffmpeg_case{2, 24, "-compression_level 2"},
                      ffmpeg_case{1, 24, "-compression_level 1"}));

// Frames as PulseAudio's RAOP sink sends them: uncompressed stereo, 352 samples.
std::vector<uint8_t> escape_frame(const int16_t* samples, uint32_t count, bool has_size) {
  std::vector<uint8_t> out;
  uint64_t acc = 0;
  int bits = 0;
  auto put = [&](uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      acc = (acc << 1) | ((v >> i) & 1);
      if (++bits == 8) {
        out.push_back(uint8_t(acc));
        acc = 0;
        bits = 0;
      }
    }
  };
  // The header is 3 bits of layout (1 is stereo), 16 bits the decoder skips, the size flag, 2 bits
  // of wasted bytes and the escape flag. That makes 23 bits, or 55 with a count, so the samples
  // start one bit before a byte boundary and exercise unaligned reads.
  put(1, 3);
  put(0, 4);
  put(0, 12);
  put(has_size, 1);
  put(0, 2);
  put(1, 1);
  if (has_size) put(count, 32);
  for (uint32_t i = 0; i < count * 2; ++i) put(uint16_t(samples[i]), 16);
  put(7, 3);  // end tag as senders append it
  if (bits) put(0, 8 - bits);
  return out;
}

// Fills in the fields by hand instead of through a cookie, before the allocation because the
// buffer size comes from frame_length. Uncompressed frames never use the Rice values.
alac_ptr stereo16(uint32_t frame_length) {
  alac_ptr s(alac_create(16, 2));
  s->frame_length = frame_length;
  s->bit_depth = 16;
  s->rice_history_mult = 40;
  s->rice_initial_history = 10;
  s->rice_limit = 14;
  EXPECT_EQ(alac_allocate_buffers(s.get()), 0);
  return s;
}

TEST(Alac, UncompressedFramesOfPulseAudioAreExact) {
  alac_ptr s = stereo16(352);
  std::vector<uint8_t> pcm = test::make_pcm(352 + 100, 2, 16, 3);
  const auto* samples = reinterpret_cast<const int16_t*>(pcm.data());
  std::vector<uint8_t> out(352 * 4);
  uint32_t n = 0;
  auto full = escape_frame(samples, 352, false);
  ASSERT_EQ(alac_decode_frame(s.get(), full.data(), full.size(), out.data(), out.size(), &n), 0);
  ASSERT_EQ(n, 352u * 4);
  EXPECT_EQ(0, std::memcmp(out.data(), pcm.data(), n));

  // Starts where the full frame ended: 352 stereo pairs are 352 * 2 values or 352 * 4 bytes. Its
  // 100 samples are fewer than frame_length, so the count must be stated.
  auto short_frame = escape_frame(samples + 352 * 2, 100, true);
  ASSERT_EQ(alac_decode_frame(s.get(), short_frame.data(), short_frame.size(), out.data(),
                              out.size(), &n),
            0);
  ASSERT_EQ(n, 100u * 4);
  EXPECT_EQ(0, std::memcmp(out.data(), pcm.data() + 352 * 4, n));
}

TEST(Alac, RefusesMalformedFrames) {
  alac_ptr s = stereo16(352);
  std::vector<uint8_t> pcm = test::make_pcm(352, 2, 16, 5);
  auto frame = escape_frame(reinterpret_cast<const int16_t*>(pcm.data()), 352, false);
  std::vector<uint8_t> out(352 * 4);
  uint32_t n = 0;

  // Every length short of the whole frame is refused, never read past.
  for (size_t len : {size_t(0), size_t(1), size_t(3), frame.size() / 2, frame.size() - 2}) {
    // Header and samples take 23 + 352 * 32 = 11287 bits, which need 1411 of the 1412 bytes. The
    // last byte holds only the rest of the end tag and padding, which the decoder does not read,
    // so two bytes is the smallest cut that must fail.
    std::vector<uint8_t> cut(frame.begin(), frame.begin() + len);
    EXPECT_EQ(alac_decode_frame(s.get(), cut.data(), cut.size(), out.data(), out.size(), &n), -1)
        << len;
    EXPECT_EQ(n, 0u);
  }
  // Output capacity below the frame.
  EXPECT_EQ(alac_decode_frame(s.get(), frame.data(), frame.size(), out.data(), out.size() - 1, &n),
            -1);
  // Channel layouts 2..7.
  for (uint8_t layout = 2; layout < 8; ++layout) {
    auto bad = frame;
    bad[0] = uint8_t((bad[0] & 0x1F) | (layout << 5));
    EXPECT_EQ(alac_decode_frame(s.get(), bad.data(), bad.size(), out.data(), out.size(), &n), -1);
  }
  // A sample count above the frame length.
  auto big = escape_frame(reinterpret_cast<const int16_t*>(pcm.data()), 352, true);
  // The count starts at bit 23, the lowest bit of byte 2, so this adds 2^31 to 352.
  big[2] = uint8_t(big[2] | 0x01);  // raise the count's top bits
  EXPECT_EQ(alac_decode_frame(s.get(), big.data(), big.size(), out.data(), out.size(), &n), -1);
}

TEST(Alac, RefusesPredictionTypeAndBadParameters) {
  alac_ptr s = stereo16(16);
  // Compressed stereo frame header with prediction type 1 on channel A.
  // layout 1 | 4+12 zero | has_size, wasted, escape 0 | shift 0 | weight 0 | type 1 (bits 39..42)
  std::vector<uint8_t> f = {0x20, 0x00, 0x00, 0x00, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> out(16 * 4);
  uint32_t n = 0;
  // The zero bytes after the type leave enough data for both channels' parameters, 71 bits with
  // the header, so the refusal comes from the type and not from truncation.
  EXPECT_EQ(alac_decode_frame(s.get(), f.data(), f.size(), out.data(), out.size(), &n), -2);

  alac_ptr t(alac_create(16, 2));
  t->frame_length = 0;
  EXPECT_EQ(alac_allocate_buffers(t.get()), -1);
  t->frame_length = 16385;
  EXPECT_EQ(alac_allocate_buffers(t.get()), -1);
  t->frame_length = 16384;
  EXPECT_EQ(alac_allocate_buffers(t.get()), 0);
  // The buffers exist by now, so the -1 below comes from the bit depth and not from a missing
  // allocation.
  t->bit_depth = 20;
  EXPECT_EQ(alac_decode_frame(t.get(), f.data(), f.size(), out.data(), out.size(), &n), -1);
  EXPECT_EQ(alac_create(20, 2), nullptr);
}

}  // namespace
}  // namespace ns_liveplay
