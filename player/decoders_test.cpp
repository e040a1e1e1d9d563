/*
 * Runs decoders made by create_decoder and compares their output with the source samples, with
 * fdk's own decoder or with FFmpeg. Raw PCM, ALAC and AAC-ELD write into a buffer that the test
 * supplies. AAC and video take packets through decode and hand out their results through
 * get_frame, which supplies the data pointers itself. Apart from raw PCM and the not-open check, a
 * decoder is opened before packets go in. Tests that run ffmpeg keep their files in a scratch
 * directory.
 */
#include <fdk-aac/aacdecoder_lib.h>
#include <fdk-aac/aacenc_lib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/core/engine_interfaces.h"
#include "player/h/player_decoder.h"
#include "player/test_media.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace ns_liveplay {
namespace {

using decoder_ptr = std::unique_ptr<decoder_base_t>;

decoder_ptr make(int32_t type) {
  decoder_base_t* d = nullptr;
  EXPECT_EQ(create_decoder(&d, type), 0) << type;
  return decoder_ptr(d);
}

// The two codec maps are not inverses: type 256 maps to H.264, but H.264 maps back to 257. A type
// or codec without a partner gives kErrUnknownCodec.
TEST(Decoders, FactoryAndCodecMap) {
  // Types 256, 257 and 4096 all report 257 here, so kind() does not tell H.264 from JPEG until
  // open has run.
  for (int32_t t : {1, 2, 3, 4, 256, 257, 4096}) {
    decoder_ptr d = make(t);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind(), t >= 256 ? 257 : t);  // video decoders take their kind at open
  }
  decoder_base_t* d = nullptr;
  EXPECT_EQ(create_decoder(&d, 5), kErrNoMemory);
  EXPECT_EQ(create_decoder(&d, 258), kErrNoMemory);
  EXPECT_EQ(codec_id_for_type(3), int32_t(AV_CODEC_ID_AAC));
  EXPECT_EQ(codec_id_for_type(256), int32_t(AV_CODEC_ID_H264));
  EXPECT_EQ(codec_id_for_type(4096), int32_t(AV_CODEC_ID_MJPEG));
  EXPECT_EQ(codec_id_for_type(1), kErrUnknownCodec);
  EXPECT_EQ(type_for_codec_id(AV_CODEC_ID_H264), 257);
  EXPECT_EQ(type_for_codec_id(AV_CODEC_ID_AAC), 3);
  EXPECT_EQ(type_for_codec_id(AV_CODEC_ID_MJPEG), 4096);
  EXPECT_EQ(type_for_codec_id(AV_CODEC_ID_MP3), kErrUnknownCodec);
}

TEST(Decoders, RawPcmTurnsNetworkOrderSamplesIntoHostOrder) {
  // A big-endian ramp through 0 and both extremes, as RTP L16 carries it.
  std::vector<int16_t> ramp;
  // The step divides the range evenly: 15 * 4369 = 65535, so the loop gives 16 values and ends
  // exactly on 32767. The extra 32767 makes 17 samples, or 34 bytes.
  for (int v = -32768; v <= 32767; v += 4369) ramp.push_back(int16_t(v));
  ramp.push_back(32767);
  std::vector<uint8_t> wire;
  for (int16_t v : ramp) {
    // High byte first: 2184 is 0x0888 and goes out as 08 88. Without the swap, a little-endian
    // host would read it as 0x8808.
    wire.push_back(uint8_t(uint16_t(v) >> 8));
    wire.push_back(uint8_t(v & 0xff));
  }
  const int32_t bytes = int32_t(wire.size());
  // The expected size is the smaller of input and capacity, rounded down to a whole 16-bit sample.
  // An input of 33 bytes gives 32, and a capacity of 7 gives 6.
  const struct {
    int32_t in_size, capacity, out_size;
  } cases[] = {
      {bytes, bytes, bytes},          // all of it
      {bytes, 8, 8},                  // capped at the capacity
      {bytes - 1, bytes, bytes - 2},  // a trailing half sample is dropped
      {bytes, 7, 6},                  // so is a half sample of room
      {0, bytes, 0},
  };
  for (const auto& c : cases) {
    decoder_ptr d = make(4);
    std::vector<int16_t> out(ramp.size() + 1, 0x5a5a);
    media_packet_t p;
    p.data = wire.data();
    p.size = c.in_size;
    decoded_t o;
    o.data = reinterpret_cast<uint8_t*>(out.data());
    // The size field works both ways: capacity on the way in, bytes written on the way out. This
    // kind decodes without an open call.
    o.size = c.capacity;
    ASSERT_EQ(d->decode(&p, &o), 0) << c.in_size << " " << c.capacity;
    EXPECT_EQ(o.size, c.out_size);
    EXPECT_EQ(o.type, 4);
    EXPECT_EQ(o.bits, 16);
    const size_t n = size_t(c.out_size / 2);
    EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + n),
              std::vector<int16_t>(ramp.begin(), ramp.begin() + n));
    EXPECT_EQ(out[n], 0x5a5a) << "nothing written past the samples";
  }
}

audio_config_t alac_config(int32_t frame_length, int32_t depth, int32_t channels) {
  audio_config_t c;
  c.channels = channels;
  const int32_t v[11] = {frame_length, 0, depth, 40, 10, 14, channels, 255, 0, 0, 44100};
  std::memcpy(c.alac, v, sizeof v);
  return c;
}

// Each refused row changes one value of the accepted one (352 samples, 16 bits, 2 channels), so a
// wrong result points to a single check.
TEST(Decoders, AlacOpenChecksTheStream) {
  struct row {
    int32_t frame_length, depth, channels, result;
  };
  for (row r :
       {row{352, 24, 2, kErrUnsupported}, row{352, 16, 1, kErrUnsupported},
        row{0, 16, 2, kErrUnsupported}, row{16385, 16, 2, kErrUnsupported}, row{352, 16, 2, 0}}) {
    decoder_ptr d = make(1);
    audio_config_t c = alac_config(r.frame_length, r.depth, r.channels);
    EXPECT_EQ(d->open(1, &c), r.result) << r.frame_length << " " << r.depth << " " << r.channels;
  }
  decoder_ptr d = make(1);
  EXPECT_EQ(d->open(1, nullptr), kErrBadArgument);
  media_packet_t p;
  decoded_t o;
  EXPECT_EQ(d->decode(&p, &o), kErrNotOpen);
}

// ALAC is lossless, so the decoded packets joined together must equal the PCM given to the
// encoder, byte for byte.
TEST(Decoders, AlacDecodesFfmpegPacketsAndReportsFailures) {
  test::scratch_dir dir;
  auto pcm = test::make_pcm(4096 * 2, 2, 16, 11);
  ASSERT_TRUE(test::write_file(dir.file("in.raw"), pcm.data(), pcm.size()));
  ASSERT_TRUE(test::run("ffmpeg -nostdin -y -f s16le -ar 44100 -ac 2 -i " + dir.file("in.raw") +
                        " -c:a alac " + dir.file("out.m4a")));
  test::demuxed_t dm;
  ASSERT_TRUE(test::demux(dir.file("out.m4a"), &dm));
  decoder_ptr d = make(1);
  audio_config_t c = alac_config(4096, 16, 2);
  ASSERT_EQ(d->open(1, &c), 0);
  // A frame of 4096 samples in two 16-bit channels takes 4096 * 4 = 16384 bytes, so the buffer
  // holds exactly one.
  std::vector<uint8_t> all, buf(4096 * 4);
  for (const auto& pk : dm.packets) {
    media_packet_t p;
    p.data = pk.data();
    p.size = int32_t(pk.size());
    decoded_t o;
    o.data = buf.data();
    o.size = int32_t(buf.size());
    ASSERT_EQ(d->decode(&p, &o), 0);
    all.insert(all.end(), buf.begin(), buf.begin() + o.size);
  }
  EXPECT_TRUE(all == pcm);
  // This packet has already decoded well, so the first failure below comes from the 100 bytes of
  // room and the second from the cut input. The size is set to 0 on failure, so the capacity
  // cannot be taken for output.
  media_packet_t p;
  p.data = dm.packets[0].data();
  p.size = int32_t(dm.packets[0].size());
  decoded_t small;
  small.data = buf.data();
  small.size = 100;  // below one frame
  EXPECT_EQ(d->decode(&p, &small), -430);
  EXPECT_EQ(small.size, 0);
  p.size = 5;  // truncated
  decoded_t o;
  o.data = buf.data();
  o.size = int32_t(buf.size());
  EXPECT_EQ(d->decode(&p, &o), -430);
}

// AAC-ELD frames from fdk's own encoder: AOT 39, 44.1 kHz stereo, raw, granule 480, no SBR.
std::vector<std::vector<uint8_t>> encode_eld(const std::vector<int16_t>& pcm,
                                             std::vector<uint8_t>* asc) {
  HANDLE_AACENCODER enc = nullptr;
  std::vector<std::vector<uint8_t>> out;
  if (aacEncOpen(&enc, 0, 2) != AACENC_OK) return out;
  aacEncoder_SetParam(enc, AACENC_AOT, 39);
  aacEncoder_SetParam(enc, AACENC_SAMPLERATE, 44100);
  aacEncoder_SetParam(enc, AACENC_CHANNELMODE, MODE_2);
  aacEncoder_SetParam(enc, AACENC_TRANSMUX, TT_MP4_RAW);
  aacEncoder_SetParam(enc, AACENC_GRANULE_LENGTH, 480);
  aacEncoder_SetParam(enc, AACENC_SBR_MODE, 0);
  aacEncoder_SetParam(enc, AACENC_BITRATE, 96000);
  // With every pointer null this encodes nothing: it makes fdk apply the parameters set above. It
  // has to come before aacEncInfo, which reports the resulting configuration bytes.
  if (aacEncEncode(enc, nullptr, nullptr, nullptr, nullptr) != AACENC_OK) return out;
  AACENC_InfoStruct info{};
  aacEncInfo(enc, &info);
  asc->assign(info.confBuf, info.confBuf + info.confSize);
  for (size_t at = 0; at + 960 <= pcm.size(); at += 960) {
    void* in_ptr = const_cast<int16_t*>(pcm.data() + at);
    INT in_id = IN_AUDIO_DATA, in_size = 960 * 2, in_el = 2;
    AACENC_BufDesc in{1, &in_ptr, &in_id, &in_size, &in_el};
    uint8_t buf[2048];
    void* out_ptr = buf;
    INT out_id = OUT_BITSTREAM_DATA, out_size = sizeof buf, out_el = 1;
    AACENC_BufDesc ob{1, &out_ptr, &out_id, &out_size, &out_el};
    AACENC_InArgs ia{960, 0};
    AACENC_OutArgs oa{};
    if (aacEncEncode(enc, &in, &ob, &ia, &oa) != AACENC_OK) break;
    // The encoder may take input without giving a frame yet, so there can be fewer frames than
    // granules. The caller asks for at least 50 from 60.
    if (oa.numOutBytes > 0) out.emplace_back(buf, buf + oa.numOutBytes);
  }
  aacEncClose(&enc);
  return out;
}

// Feeds the same frames in step to the decoder under test, a bare fdk handle and FFmpeg. They
// carry state from frame to frame, so each must get every frame once and in order. The fdk results
// must be identical; FFmpeg computes in floating point, so its samples may differ slightly.
TEST(Decoders, AacEldMatchesFdkExactlyAndFfmpegClosely) {
  std::vector<int16_t> pcm(480 * 60 * 2);
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    pcm[2 * i] = int16_t(8000 * std::sin(i * 2 * M_PI * 440 / 44100));
    pcm[2 * i + 1] = int16_t(6000 * std::sin(i * 2 * M_PI * 660 / 44100));
  }
  std::vector<uint8_t> asc;
  auto frames = encode_eld(pcm, &asc);
  ASSERT_GE(frames.size(), 50u);
  // The decoder is opened below without a configuration, so the stream has to fit the one it
  // assumes. The same bytes are kEldConfig in player/fdk_wrapper.cpp.
  ASSERT_EQ(asc, (std::vector<uint8_t>{0xF8, 0xE8, 0x50, 0x00}));

  // Reference: fdk's decoder on the same frames.
  HANDLE_AACDECODER ref = aacDecoder_Open(TT_MP4_RAW, 1);
  UCHAR* conf[] = {asc.data()};
  UINT conf_len[] = {UINT(asc.size())};
  ASSERT_EQ(aacDecoder_ConfigRaw(ref, conf, conf_len), AAC_DEC_OK);
  // FFmpeg's floating-point decoder with the same configuration.
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  AVCodecContext* ff = avcodec_alloc_context3(codec);
  // FFmpeg frees extradata along with the context, so it must come from FFmpeg's allocator. Its
  // readers may run past the end, hence the zeroed padding that extradata_size leaves out.
  ff->extradata = static_cast<uint8_t*>(av_mallocz(4 + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(ff->extradata, asc.data(), 4);
  ff->extradata_size = 4;
  ff->request_sample_fmt = AV_SAMPLE_FMT_S16;
  ASSERT_EQ(avcodec_open2(ff, codec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frm = av_frame_alloc();

  decoder_ptr d = make(2);
  ASSERT_EQ(d->open(2, nullptr), 0);
  std::vector<int> fdk_all, ff_all;
  for (auto& f : frames) {
    std::vector<uint8_t> out(1920 * 2);
    media_packet_t p;
    p.data = f.data();
    p.size = int32_t(f.size());
    decoded_t o;
    o.data = out.data();
    o.size = int32_t(out.size());
    ASSERT_EQ(d->decode(&p, &o), 0);
    ASSERT_EQ(o.size, 1920 * 2);

    UCHAR* b[] = {f.data()};
    UINT sz[] = {UINT(f.size())}, valid = UINT(f.size());
    ASSERT_EQ(aacDecoder_Fill(ref, b, sz, &valid), AAC_DEC_OK);
    std::vector<INT_PCM> want(1920);
    ASSERT_EQ(aacDecoder_DecodeFrame(ref, want.data(), 1920, 0), AAC_DEC_OK);
    ASSERT_EQ(0, std::memcmp(out.data(), want.data(), 1920 * 2));

    pkt->data = f.data();
    pkt->size = int(f.size());
    ASSERT_EQ(avcodec_send_packet(ff, pkt), 0);
    ASSERT_EQ(avcodec_receive_frame(ff, frm), 0);
    ASSERT_EQ(frm->nb_samples, 480);
    for (int i = 0; i < 480; ++i) {
      for (int c = 0; c < 2; ++c) {
        // FFmpeg gives one plane of floats per channel, while fdk interleaves the channels. A
        // float of 0.5 becomes 16384; 1.0 becomes 32768 and is clamped to 32767.
        float v = reinterpret_cast<const float*>(frm->extended_data[c])[i];
        ff_all.push_back(int(std::lrint(std::fmax(-32768.0f, std::fmin(32767.0f, v * 32768.0f)))));
        fdk_all.push_back(want[2 * i + c]);
      }
    }
  }
  // Past the first frames (start-up of the float decoder) they agree within a few LSB.
  int max_diff = 0;
  for (size_t i = 4 * 960; i < fdk_all.size(); ++i)
    max_diff = std::max(max_diff, std::abs(fdk_all[i] - ff_all[i]));
  EXPECT_LE(max_diff, 3);
  av_frame_free(&frm);
  av_packet_free(&pkt);
  avcodec_free_context(&ff);
  aacDecoder_Close(ref);

  // A packet fdk refuses yields nothing and -431.
  uint8_t junk[3] = {0xFF, 0xFF, 0xFF};
  std::vector<uint8_t> out(3840);
  media_packet_t p;
  p.data = junk;
  p.size = 3;
  decoded_t o;
  o.data = out.data();
  o.size = int32_t(out.size());
  EXPECT_EQ(d->decode(&p, &o), kErrDecode);
  EXPECT_EQ(o.size, 0);
}

// The reference is decoded from the same AAC file, so the encoder's losses are in both outputs and
// they can be compared exactly.
TEST(Decoders, AacMatchesFfmpegCommandLine) {
  test::scratch_dir dir;
  auto pcm = test::make_pcm(44100, 2, 16, 31);
  ASSERT_TRUE(test::write_file(dir.file("in.raw"), pcm.data(), pcm.size()));
  ASSERT_TRUE(test::run("ffmpeg -nostdin -y -f s16le -ar 44100 -ac 2 -i " + dir.file("in.raw") +
                        " -c:a aac -b:a 128k " + dir.file("out.aac")));
  ASSERT_TRUE(test::run("ffmpeg -nostdin -y -i " + dir.file("out.aac") + " -f s16le " +
                        dir.file("ref.raw")));
  auto ref = test::read_file(dir.file("ref.raw"));
  test::demuxed_t dm;
  ASSERT_TRUE(test::demux(dir.file("out.aac"), &dm));
  decoder_ptr d = make(3);
  std::mutex open_lock;
  ASSERT_EQ(d->open(3, &open_lock), 0);
  decoded_t none;
  EXPECT_EQ(d->get_frame(&none), kErrNoPicture);
  std::vector<uint8_t> got;
  for (const auto& pk : dm.packets) {
    media_packet_t p;
    p.data = pk.data();
    p.size = int32_t(pk.size());
    decoded_t o;
    // Any result from 0 up is a success. A packet that yields no samples yet is passed over; the
    // size check after the loop would show lost output.
    ASSERT_GE(d->decode(&p, &o), 0);
    if (d->get_frame(&o) == 0) got.insert(got.end(), o.data, o.data + o.size);
  }
  ASSERT_EQ(got.size(), ref.size());
  EXPECT_TRUE(got == ref);
}

struct video_case {
  const char* name;
  const char* encode;  // ffmpeg output options
  const char* container;
  const char* ref_format;  // what the decoder hands out: 4:2:0 of the picture's own range
  int32_t kind;
  int width, height;
  uint32_t colour;  // the range and matrix it says the pictures have
};

class VideoDecode : public ::testing::TestWithParam<video_case> {};

// FFmpeg's raw output packs the planes without gaps, so the pictures are collected in that layout
// and compared as one stream. At 64x36 a picture takes 2304 + 2 * 576 = 3456 bytes, and four take
// 13824.
TEST_P(VideoDecode, PicturesMatchFfmpegRawvideo) {
  const video_case c = GetParam();
  test::scratch_dir dir;
  const std::string src = dir.file(std::string("in.") + c.container);
  ASSERT_TRUE(test::run("ffmpeg -nostdin -y -f lavfi -i testsrc=size=" + std::to_string(c.width) +
                        "x" + std::to_string(c.height) + ":rate=10 -frames:v 4 " + c.encode + " " +
                        src));
  ASSERT_TRUE(test::run("ffmpeg -nostdin -y -threads 1 -i " + src + " -f rawvideo -pix_fmt " +
                        c.ref_format + " " + dir.file("ref.yuv")));
  auto ref = test::read_file(dir.file("ref.yuv"));
  test::demuxed_t dm;
  ASSERT_TRUE(test::demux(src, &dm));
  decoder_ptr d = make(c.kind);
  ASSERT_EQ(d->open(c.kind, nullptr), 0);
  // Chroma is half size rounded up: a 33x17 picture has 17x9 chroma planes. Rounding down would
  // lose the last column and row.
  const int w = c.width, h = c.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<uint8_t> got;
  // An ASSERT inside a lambda leaves only the lambda. After a mismatch the packet loop goes on,
  // and the picture left out makes the size check fail too.
  auto take = [&] {
    decoded_t o;
    if (d->get_frame(&o) != 0) return;
    ASSERT_EQ(o.type, kKindPicture);
    ASSERT_EQ(o.colour, c.colour);
    ASSERT_EQ(o.width, w);
    ASSERT_EQ(o.height, h);
    for (int y = 0; y < h; ++y)
      got.insert(got.end(), o.planes[0] + y * o.strides[0], o.planes[0] + y * o.strides[0] + w);
    for (int p = 1; p < 3; ++p)
      for (int y = 0; y < ch; ++y)
        got.insert(got.end(), o.planes[p] + y * o.strides[p], o.planes[p] + y * o.strides[p] + cw);
  };
  for (const auto& pk : dm.packets) {
    media_packet_t p;
    p.data = pk.data();
    p.size = int32_t(pk.size());
    decoded_t o;
    ASSERT_GE(d->decode(&p, &o), 0);
    take();
  }
  // Pictures still held by the decoder's reorder queue come out on a flush.
  ASSERT_EQ(got.size(), ref.size()) << c.name;
  EXPECT_TRUE(got == ref) << c.name;
}

// The option -bf 0 keeps B-frames out, so pictures are shown in the order they are decoded. The
// 4:4:4 H.264 and 4:2:2 JPEG streams must still come out as 4:2:0, and the odd JPEG sizes exercise
// the rounded-up chroma planes. A case name becomes part of the test name, so it must be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Streams, VideoDecode,
    ::testing::Values(video_case{"h264", "-c:v libx264 -bf 0 -pix_fmt yuv420p", "h264", "yuv420p",
                                 257, 64, 36, 0},
                      video_case{"h264full", "-c:v libx264 -bf 0 -pix_fmt yuv420p -color_range pc",
                                 "h264", "yuvj420p", 257, 64, 36, Morvia::kColourFullRange},
                      video_case{"h264bt709",
                                 "-c:v libx264 -bf 0 -pix_fmt yuv420p -colorspace bt709", "h264",
                                 "yuv420p", 257, 64, 36, Morvia::kColourBt709},
                      video_case{"h264full444",
                                 "-c:v libx264 -bf 0 -pix_fmt yuv444p -color_range pc", "h264",
                                 "yuvj420p", 257, 64, 36, Morvia::kColourFullRange},
                      video_case{"jpeg420odd", "-c:v mjpeg -pix_fmt yuvj420p", "mjpeg", "yuvj420p",
                                 4096, 33, 17, Morvia::kColourFullRange},
                      video_case{"jpeg422odd", "-c:v mjpeg -pix_fmt yuvj422p", "mjpeg", "yuvj420p",
                                 4096, 35, 19, Morvia::kColourFullRange}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ns_liveplay
