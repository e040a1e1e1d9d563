// Photos against the bounds: the whole picture is read before decoding, pictures past the bounds
// (or whose headers disagree) are not decoded, large ones come out at the size they are shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "player/h/player_decoder.h"
#include "player/jpeg_header.h"
#include "player/test_media.h"

namespace ns_liveplay {
namespace {

using bytes = std::vector<uint8_t>;

bytes make_jpeg(const test::scratch_dir& dir, const std::string& size, const std::string& pix_fmt,
                bool progressive = false) {
  const std::string path = dir.file(size + pix_fmt + ".jpg");
  EXPECT_TRUE(test::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=s=" + size +
                        " -frames:v 1 -pix_fmt " + pix_fmt + " " + path));
  if (!progressive) return test::read_file(path);
  EXPECT_TRUE(test::run("jpegtran -progressive -outfile " + path + ".p " + path));
  return test::read_file(path + ".p");
}

// Where the frame header's marker is (ffmpeg writes SOF0, jpegtran -progressive SOF2).
size_t frame_at(const bytes& jpeg) {
  for (size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) return i;
  ADD_FAILURE() << "no frame header";
  return 0;
}

bytes with_size(bytes jpeg, int width, int height) {
  const size_t at = frame_at(jpeg);
  jpeg[at + 5] = uint8_t(height >> 8);
  jpeg[at + 6] = uint8_t(height);
  jpeg[at + 7] = uint8_t(width >> 8);
  jpeg[at + 8] = uint8_t(width);
  return jpeg;
}

// The offsets of every scan header (FF DA; entropy-coded data never holds it).
std::vector<size_t> scans_of(const bytes& jpeg) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) at.push_back(i);
  return at;
}

// The picture with its last scan repeated until it has `scans` of them.
bytes with_scans(const bytes& jpeg, size_t scans) {
  const std::vector<size_t> at = scans_of(jpeg);
  const bytes last(jpeg.begin() + long(at.back()), jpeg.end() - 2);
  bytes out(jpeg.begin(), jpeg.end() - 2);
  for (size_t n = at.size(); n < scans; ++n) out.insert(out.end(), last.begin(), last.end());
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

// The picture with a segment put in just before its end of image.
bytes with_segment_at_end(const bytes& jpeg, uint8_t marker, const bytes& body) {
  bytes out(jpeg.begin(), jpeg.end() - 2);
  const size_t length = body.size() + 2;
  const bytes head = {0xFF, marker, uint8_t(length >> 8), uint8_t(length)};
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

// A segment of marker with body, its length in front.
bytes segment(uint8_t marker, const bytes& body) {
  const size_t length = body.size() + 2;
  bytes out = {0xFF, marker, uint8_t(length >> 8), uint8_t(length)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The picture with `inserted` put in right behind its frame header.
bytes behind_frame(const bytes& jpeg, const bytes& inserted) {
  const size_t sof = frame_at(jpeg);
  const size_t sof_end = sof + 2 + (size_t(jpeg[sof + 2]) << 8 | jpeg[sof + 3]);
  bytes out(jpeg.begin(), jpeg.begin() + long(sof_end));
  out.insert(out.end(), inserted.begin(), inserted.end());
  out.insert(out.end(), jpeg.begin() + long(sof_end), jpeg.end());
  return out;
}

// The picture's frame header resized to width x height.
bytes frame_header(const bytes& jpeg, int width, int height) {
  const size_t sof = frame_at(jpeg);
  const size_t sof_end = sof + 2 + (size_t(jpeg[sof + 2]) << 8 | jpeg[sof + 3]);
  return with_size(bytes(jpeg.begin() + long(sof), jpeg.begin() + long(sof_end)), width, height);
}

// The picture's first scan header with a few bytes of entropy-coded data: a scan FFmpeg
// decodes wherever it finds it.
bytes first_scan(const bytes& jpeg) {
  const size_t at = scans_of(jpeg).front();
  const size_t length = size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
  bytes out(jpeg.begin() + long(at), jpeg.begin() + long(at + 2 + length));
  out.insert(out.end(), {0x12, 0x34, 0x56, 0x78});
  return out;
}

// A quantisation table segment of one 8-bit table with `spare` behind the table.
bytes dqt_with_spare(const bytes& spare) {
  bytes body(65, 1);
  body[0] = 0;
  body.insert(body.end(), spare.begin(), spare.end());
  return segment(0xDB, body);
}

// The picture with `inserted` put in right behind its start of image.
bytes behind_start(const bytes& jpeg, const bytes& inserted) {
  bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), inserted.begin(), inserted.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// The segments in front of the first scan, each as its marker's offset and its end.
std::vector<std::pair<size_t, size_t>> header_segments(const bytes& jpeg) {
  std::vector<std::pair<size_t, size_t>> found;
  for (size_t at = 2; at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA;) {
    const size_t end = at + 2 + (size_t(jpeg[at + 2]) << 8 | jpeg[at + 3]);
    found.push_back({at, end});
    at = end;
  }
  return found;
}

// The picture with the tables of every segment of `marker` in its first one.
bytes tables_in_one_segment(const bytes& jpeg, uint8_t marker) {
  bytes tables, out(jpeg.begin(), jpeg.begin() + 2);
  size_t first = 0;
  for (const auto& [at, end] : header_segments(jpeg)) {
    if (jpeg[at + 1] != marker) {
      out.insert(out.end(), jpeg.begin() + long(at), jpeg.begin() + long(end));
      continue;
    }
    if (tables.empty()) first = out.size();
    tables.insert(tables.end(), jpeg.begin() + long(at + 4), jpeg.begin() + long(end));
  }
  const bytes merged = segment(marker, tables);
  out.insert(out.begin() + long(first), merged.begin(), merged.end());
  out.insert(out.end(), jpeg.begin() + long(header_segments(jpeg).back().second), jpeg.end());
  return out;
}

// The picture with fill bytes in front of every marker before its first scan and its end.
bytes with_fill_bytes(const bytes& jpeg) {
  bytes out(jpeg.begin(), jpeg.begin() + 2);
  const auto segments = header_segments(jpeg);
  for (const auto& [at, end] : segments) {
    out.insert(out.end(), {0xFF, 0xFF, 0xFF});
    out.insert(out.end(), jpeg.begin() + long(at), jpeg.begin() + long(end));
  }
  out.insert(out.end(), jpeg.begin() + long(segments.back().second), jpeg.end() - 2);
  out.insert(out.end(), {0xFF, 0xFF, 0xFF, 0xD9});
  return out;
}

// Application data of every byte value (markers' among them), from a seed.
bytes any_bytes(size_t n, uint32_t seed) {
  bytes out(n);
  for (auto& b : out) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 23);
  return out;
}

// The picture with `hidden` in the spare bytes of `copies` quantisation table segments put in
// behind its frame header: the reader skips a segment by its length, FFmpeg reads whole tables
// and then looks for the next marker.
bytes hidden_in_tables(const bytes& jpeg, const bytes& hidden, int copies = 1) {
  bytes inserted;
  for (int i = 0; i < copies; ++i) {
    const bytes dqt = dqt_with_spare(hidden);
    inserted.insert(inserted.end(), dqt.begin(), dqt.end());
  }
  return behind_frame(jpeg, inserted);
}

// Comments enough in front that FFmpeg takes the picture's bytes for those of a picture of
// width x height.
bytes padded_for(bytes jpeg, int width, int height) {
  const size_t padding = size_t(width / 8 + 1) * size_t(height / 8 + 1) / 4;
  for (size_t i = 0; i < padding; i += 65000) {
    const bytes comment = {0xFF, 0xFE, 0xFD, 0xEA};  // 65002 bytes with its length
    jpeg.insert(jpeg.begin() + 2, 65000, 0x20);
    jpeg.insert(jpeg.begin() + 2, comment.begin(), comment.end());
  }
  return jpeg;
}

// A second frame header of width x height hidden in the picture: in a quantisation table's
// spare bytes (which the reader refuses), or in a comment behind an "AVI1" application segment
// too short for its fields, from which FFmpeg reads on into the comment's body (which the
// reader lets pass, as the decoder is given neither).
bytes with_hidden_frame(const bytes& jpeg, int width, int height, bool in_comment = false) {
  const bytes hidden = frame_header(jpeg, width, height);
  if (!in_comment) return padded_for(hidden_in_tables(jpeg, hidden), width, height);
  bytes inserted = segment(0xE0, {'A', 'V', 'I', '1'});
  bytes body = {'a', 'b'};
  body.insert(body.end(), hidden.begin(), hidden.end());
  const bytes comment = segment(0xFE, body);
  inserted.insert(inserted.end(), comment.begin(), comment.end());
  return padded_for(behind_frame(jpeg, inserted), width, height);
}

// The markers FFmpeg's decoder finds in the file at path, in order (in its decode, the last of
// the decoders the tool opens; the first only probes). `decode` comes before the input and
// `output` names what is made of it.
std::string ffmpeg_markers(const test::scratch_dir& dir, const std::string& path,
                           const std::string& decode = "",
                           const std::string& output = "-f null -") {
  const std::string log = dir.file("markers.txt");
  EXPECT_TRUE(test::run("sh -c 'ffmpeg -nostdin -threads 1 -loglevel debug -debug startcode " +
                        decode + " -i " + path + " " + output + " 2> " + log + "; true'"));
  const bytes text = test::read_file(log);
  std::string markers, context;
  size_t at = 0;
  const std::string all(text.begin(), text.end());
  for (size_t line_end; at < all.size(); at = line_end + 1) {
    line_end = all.find('\n', at);
    if (line_end == std::string::npos) line_end = all.size();
    const std::string line = all.substr(at, line_end - at);
    const size_t code = line.find("] startcode: ");
    if (line.rfind("[mjpeg @ ", 0) != 0 || code == std::string::npos) continue;
    const std::string who = line.substr(0, code);
    if (who != context) markers.clear();
    context = who;
    markers += char(std::strtol(line.c_str() + code + 13, nullptr, 16));
  }
  return markers;
}

struct photo_decoder {
  photo_decoder() {
    decoder_base_t* d = nullptr;
    EXPECT_EQ(create_decoder(&d, kKindJpeg), 0);
    decoder.reset(d);
    EXPECT_EQ(decoder->open(kKindJpeg, nullptr), 0);
  }
  // The decode's answer; the picture in out when there is one.
  int32_t decode(const bytes& jpeg, decoded_t* out) {
    media_packet_t p;
    p.data = jpeg.data();
    p.size = int32_t(jpeg.size());
    const int32_t r = decoder->decode(&p, out);
    if (r < 0) return r;
    return decoder->get_frame(out);
  }
  std::unique_ptr<decoder_base_t> decoder;
};

// A decoded picture's planes packed like FFmpeg's raw 4:2:0 (chroma of odd sizes rounded up).
bytes packed_picture(const decoded_t& out) {
  bytes got;
  const int w = out.width, h = out.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
  for (int y = 0; y < h; ++y)
    got.insert(got.end(), out.planes[0] + y * out.strides[0],
               out.planes[0] + y * out.strides[0] + w);
  for (int p = 1; p < 3; ++p)
    for (int y = 0; y < ch; ++y)
      got.insert(got.end(), out.planes[p] + y * out.strides[p],
                 out.planes[p] + y * out.strides[p] + cw);
  return got;
}

// The mean absolute difference of two pictures' bytes (infinite when their sizes differ).
double mean_difference(const bytes& a, const bytes& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  uint64_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff += uint64_t(std::abs(int(a[i]) - int(b[i])));
  return double(diff) / double(a.size());
}

size_t count(const std::string& markers, uint8_t marker) {
  return size_t(std::count(markers.begin(), markers.end(), char(marker)));
}

TEST(JpegHeader, ReadsTheWholePictureBeforeItIsDecoded) {
  test::scratch_dir dir;
  const bytes b444 = make_jpeg(dir, "33x17", "yuvj444p");
  const bytes p420 = make_jpeg(dir, "35x18", "yuvj420p", true);
  const size_t sof = frame_at(b444);
  const size_t sof_length = size_t(b444[sof + 2]) << 8 | b444[sof + 3];
  const bytes frame_body(b444.begin() + long(sof + 4), b444.begin() + long(sof + 2 + sof_length));
  bytes two_frames = b444;
  two_frames.insert(two_frames.begin() + long(sof), b444.begin() + long(sof),
                    b444.begin() + long(sof + 2 + sof_length));
  bytes no_height = with_size(b444, 33, 0);
  bytes long_segment = b444;
  long_segment[sof + 2] = 0xFF;
  bytes trailing = b444;
  trailing.insert(trailing.end(), {0x12, 0x34, 0xFF, 0xD8});
  const size_t p_scans = scans_of(p420).size();
  ASSERT_GE(p_scans, 6u) << "jpegtran's progressive script";
  const bytes most_scans = with_scans(p420, size_t(kMaxJpegScans));
  const size_t second_scan = scans_of(p420)[1];
  const struct {
    const char* name;
    bytes jpeg;
    bool ok;
    int width = 0, height = 0;
    bool progressive = false;
    uint64_t coefficients = 0;
    int scans = 0;
    size_t end = 0;
  } cases[] = {
      {"4:4:4", b444, true, 33, 17, false, 3 * 5 * 3 * 128, 1, b444.size()},
      {"progressive 4:2:0", p420, true, 35, 18, true, (5 * 3 + 2 * 3 * 2) * 128, int(p_scans),
       p420.size()},
      {"16000x16000", with_size(b444, 16000, 16000), true, 16000, 16000, false,
       3ull * 2000 * 2000 * 128, 1, b444.size()},
      {"bytes after its end", trailing, true, 33, 17, false, 3 * 5 * 3 * 128, 1, b444.size()},
      {"the most scans", most_scans, true, 35, 18, true, (5 * 3 + 2 * 3 * 2) * 128, kMaxJpegScans,
       most_scans.size()},
      {"one scan too many", with_scans(p420, size_t(kMaxJpegScans) + 1), false},
      {"thousands of scans", with_scans(p420, 3000), false},
      {"two frame headers", two_frames, false},
      {"a second frame header after the scans", with_segment_at_end(b444, 0xC2, frame_body), false},
      {"a JPEG-LS frame header after the scans", with_segment_at_end(b444, 0xF7, frame_body),
       false},
      {"a second start of image", with_segment_at_end(b444, 0xD8, bytes()), false},
      {"height left to a DNL marker", no_height, false},
      {"a segment past the end", long_segment, false},
      {"cut in a scan", bytes(p420.begin(), p420.begin() + long(second_scan + 40)), false},
      {"no end of image", bytes(b444.begin(), b444.end() - 2), false},
      {"cut before the scan", bytes(b444.begin(), b444.begin() + long(sof + 12)), false},
      {"no start of image", bytes(b444.begin() + 2, b444.end()), false},
      {"empty", bytes(), false},
  };
  for (const auto& c : cases) {
    jpeg_header_t h;
    ASSERT_EQ(read_jpeg_header(c.jpeg.data(), c.jpeg.size(), &h), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(h.width, c.width) << c.name;
    EXPECT_EQ(h.height, c.height) << c.name;
    EXPECT_EQ(h.components, 3) << c.name;
    EXPECT_EQ(h.progressive, c.progressive) << c.name;
    EXPECT_EQ(h.coefficient_bytes, c.coefficients) << c.name;
    EXPECT_EQ(h.scans, c.scans) << c.name;
    EXPECT_EQ(h.end, c.end) << c.name;
  }
}

// What the reader counts is what FFmpeg decodes. In what the decoder is given FFmpeg finds the
// reader's one frame header and every scan it counted, and no more, and decodes the picture it
// decodes from the whole file (colour transforms and restart intervals included); a picture in
// which FFmpeg would find a scan the reader's walk steps over is refused.
TEST(JpegHeader, WhatTheReaderCountsIsWhatFFmpegDecodes) {
  test::scratch_dir dir;
  const bytes b420 = make_jpeg(dir, "64x48", "yuvj420p");
  const bytes p420 = make_jpeg(dir, "72x40", "yuvj420p", true);
  const std::string ppm = dir.file("in.ppm");
  ASSERT_TRUE(test::run(
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=s=80x56 -frames:v 1 " + ppm));
  auto made = [&](const std::string& name, const std::string& command,
                  const std::string& from = "in.ppm") {
    EXPECT_TRUE(test::run(command + " " + dir.file(name) + " " + dir.file(from))) << command;
    return test::read_file(dir.file(name));
  };
  auto cjpeg = [&](const std::string& name, const std::string& options,
                   const std::string& size = "80x56") {
    const std::string from = size + ".ppm";
    if (test::read_file(dir.file(from)).empty()) {
      EXPECT_TRUE(test::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=s=" + size +
                            " -frames:v 1 " + dir.file(from)));
    }
    return made(name, "cjpeg " + options + " -outfile", from);
  };
  bytes with_thumbnail = b420;  // an Exif block carrying a whole JPEG picture, markers and all
  bytes exif = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0};
  exif.insert(exif.end(), b420.begin(), b420.end());
  const bytes app1 = segment(0xE1, exif);
  with_thumbnail.insert(with_thumbnail.begin() + 2, app1.begin(), app1.end());
  const bytes b422 = cjpeg("422.jpg", "-sample 2x1");
  // An ICC profile of any bytes in three chunks, as encoders split one over application
  // segments: its name, the chunk's number and the count.
  bytes icc;
  for (uint8_t n = 1; n <= 3; ++n) {
    bytes chunk = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, n, 3};
    const bytes profile = any_bytes(n < 3 ? 65519 : 3000, n);
    chunk.insert(chunk.end(), profile.begin(), profile.end());
    const bytes app2 = segment(0xE2, chunk);
    icc.insert(icc.end(), app2.begin(), app2.end());
  }
  const std::string xmp_text = "http://ns.adobe.com/xap/1.0/" + std::string(1, '\0') +
                               "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF/></x:xmpmeta>";
  // A multi-picture file: its index, and the second picture behind the first one's end.
  bytes mpf = behind_start(
      b422, segment(0xE2, {'M', 'P', 'F', 0, 'M', 'M', 0, 42,  0,   0,   0,   8, 0, 1, 0xB0,
                           0,   0,   7,   0, 0,   0,   4, '0', '1', '0', '0', 0, 0, 0, 0}));
  mpf.insert(mpf.end(), b420.begin(), b420.end());
  const bytes comment = segment(0xFE, {'a', 0xFF, 0xD9, 0xFF, 0xDA, 0xFF, 0xC0, 0xFF, 0xFF, 'z'});
  const struct {
    const char* name;
    bytes jpeg;
  } honest[] = {
      {"FFmpeg's 4:2:0", b420},
      {"jpegtran's progressive", p420},
      {"4:2:2", b422},
      {"4:4:4", cjpeg("444.jpg", "-sample 1x1")},
      {"4:4:0", cjpeg("440.jpg", "-sample 1x2")},
      {"4:1:1", cjpeg("411.jpg", "-sample 4x1")},
      {"RGB with an Adobe segment", made("rgb.jpg", "cjpeg -rgb -outfile")},
      {"CMYK with an Adobe segment",
       made("cmyk.jpg", "sh -c 'convert \"$1\" -colorspace CMYK \"$0\"'")},
      {"restart markers", made("restart.jpg", "cjpeg -restart 1 -optimize -outfile")},
      {"a restart interval of 65500 blocks", cjpeg("restart65500.jpg", "-restart 65500B")},
      {"grey, progressive", made("grey.jpg", "cjpeg -grayscale -progressive -outfile")},
      {"4:2:2, progressive", cjpeg("422p.jpg", "-sample 2x1 -progressive")},
      {"16-bit quantisation tables", cjpeg("q16.jpg", "-quality 1")},
      {"every quantisation table in one segment", tables_in_one_segment(b422, 0xDB)},
      {"every Huffman table in one segment", tables_in_one_segment(b422, 0xC4)},
      {"fill bytes", with_fill_bytes(b422)},
      {"an Exif thumbnail", with_thumbnail},
      {"an ICC profile over three segments", behind_start(b422, icc)},
      {"XMP", behind_start(b422, segment(0xE1, bytes(xmp_text.begin(), xmp_text.end())))},
      {"a multi-picture index and its second picture", mpf},
      {"a comment with marker bytes", behind_frame(b422, comment)},
      // Sizes whose bytes in the frame header look like markers.
      {"65500x16", cjpeg("65500x16.jpg", "", "65500x16")},
      {"16x65500", cjpeg("16x65500.jpg", "", "16x65500")},
      {"50000x255, 4:4:4", cjpeg("50000x255.jpg", "-sample 1x1", "50000x255")},
  };
  photo_decoder decoder;
  for (const auto& c : honest) {
    SCOPED_TRACE(c.name);
    jpeg_header_t h;
    bytes decodable;
    if (!read_jpeg_header(c.jpeg.data(), c.jpeg.size(), &h, &decodable)) {
      ADD_FAILURE() << "refused";
      continue;
    }
    jpeg_header_t again;
    ASSERT_TRUE(read_jpeg_header(decodable.data(), decodable.size(), &again));
    EXPECT_EQ(again.scans, h.scans);
    EXPECT_EQ(again.end, decodable.size());
    // FFmpeg's picture of the whole file and of what the decoder is given, in full-range 4:2:0
    // at the size the photo is shown.
    int32_t width = 0, height = 0;
    photo_shown_size(h.width, h.height, &width, &height);
    const int lowres = photo_lowres_for(h.width, h.height);
    const int shift = (1 << lowres) - 1;
    const bool scaled =
        ((h.width + shift) >> lowres) != width || ((h.height + shift) >> lowres) != height;
    const std::string decode = "-lowres " + std::to_string(lowres);
    auto output = [&](const std::string& name) {
      return (scaled ? "-vf scale=" + std::to_string(width) + ":" + std::to_string(height) +
                           ":flags=area "
                     : std::string()) +
             "-frames:v 1 -f rawvideo -pix_fmt yuvj420p -y " + dir.file(name);
    };
    test::write_file(dir.file("whole.jpg"), c.jpeg.data(), c.jpeg.size());
    test::write_file(dir.file("given.jpg"), decodable.data(), decodable.size());
    const std::string markers =
        ffmpeg_markers(dir, dir.file("given.jpg"), decode, output("given.yuv"));
    EXPECT_EQ(count(markers, 0xDA), size_t(h.scans));
    EXPECT_EQ(count(markers, 0xC0) + count(markers, 0xC1) + count(markers, 0xC2), 1u);
    ASSERT_TRUE(test::run("ffmpeg -nostdin -loglevel error " + decode + " -i " +
                          dir.file("whole.jpg") + " " + output("whole.yuv")));
    const bytes whole = test::read_file(dir.file("whole.yuv"));
    EXPECT_FALSE(whole.empty());
    EXPECT_TRUE(whole == test::read_file(dir.file("given.yuv")));
    // Shown: that picture.
    decoded_t out;
    ASSERT_EQ(decoder.decode(c.jpeg, &out), 0);
    ASSERT_EQ(out.width, width);
    ASSERT_EQ(out.height, height);
    EXPECT_LT(mean_difference(packed_picture(out), whole), 1.0);
    decoder.decoder->drop_buffers();
  }

  // Scans hidden where the reader's walk steps over them, in a progressive picture (FFmpeg
  // decodes each scan of one): in spare bytes the picture is refused; behind application data
  // the decoder is not given it, and what it is given holds the picture's own scans only.
  const bytes scan = first_scan(p420);
  bytes hidden_body = {0, 0};
  hidden_body.insert(hidden_body.end(), scan.begin(), scan.end());
  bytes comment_body = {'a', 'b'};
  comment_body.insert(comment_body.end(), scan.begin(), scan.end());
  bytes table_values = {0};  // one 8-bit table whose values hold the scan
  table_values.insert(table_values.end(), scan.begin(), scan.end());
  table_values.resize(65, 1);
  const bytes short_app = segment(0xE0, {'A', 'V', 'I', '1'});  // too short for its fields
  auto behind_short_app = [&](const bytes& next) {
    bytes inserted = short_app;
    inserted.insert(inserted.end(), next.begin(), next.end());
    return behind_frame(p420, inserted);
  };
  // A scan header whose first component is none of the frame's: FFmpeg stops reading it there
  // and finds the marker its table selectors and the next component make.
  bytes in_selectors = p420;
  const size_t sos = scans_of(p420).front();
  ASSERT_GE(p420[sos + 4], 2) << "components in the first scan";
  in_selectors[sos + 5] = 0x09;
  in_selectors[sos + 6] = 0xFF;
  in_selectors[sos + 7] = 0xDA;
  const struct {
    const char* name;
    bytes jpeg;
    size_t hidden;  // scans FFmpeg finds in the whole file beyond the picture's own
    bool refused;
  } hiding[] = {
      {"60 scans in quantisation tables' spare bytes", hidden_in_tables(p420, scan, 60), 60, true},
      {"a scan in a JPEG extension segment", behind_frame(p420, segment(0xF0, hidden_body)), 1,
       true},
      {"a scan in a DNL segment", behind_frame(p420, segment(0xDC, hidden_body)), 1, true},
      {"a scan in a reserved marker's segment", behind_frame(p420, segment(0x02, hidden_body)), 1,
       true},
      {"a scan in a comment behind a short application segment",
       behind_short_app(segment(0xFE, comment_body)), 1, false},
      {"a scan in a table's values behind a short application segment",
       behind_short_app(segment(0xDB, table_values)), 1, false},
      {"a scan marker in a scan header's selectors", in_selectors, 1, true},
  };
  const size_t own = scans_of(p420).size();
  for (const auto& c : hiding) {
    SCOPED_TRACE(c.name);
    test::write_file(dir.file("hiding.jpg"), c.jpeg.data(), c.jpeg.size());
    EXPECT_EQ(count(ffmpeg_markers(dir, dir.file("hiding.jpg")), 0xDA), own + c.hidden);
    jpeg_header_t h;
    bytes decodable;
    ASSERT_EQ(read_jpeg_header(c.jpeg.data(), c.jpeg.size(), &h, &decodable), !c.refused);
    if (c.refused) continue;
    EXPECT_EQ(size_t(h.scans), own);
    test::write_file(dir.file("given.jpg"), decodable.data(), decodable.size());
    EXPECT_EQ(count(ffmpeg_markers(dir, dir.file("given.jpg")), 0xDA), own);
  }
}

TEST(PhotoDecode, PicturesPastTheBoundsOrWithHeadersThatDisagreeAreNotDecoded) {
  test::scratch_dir dir;
  const bytes good = make_jpeg(dir, "64x48", "yuvj444p");
  const bytes progressive = make_jpeg(dir, "64x48", "yuvj444p", true);
  // A second frame header after the first scan, of a size past the bound.
  bytes grows = good;
  grows.resize(grows.size() - 2);  // without its end of image
  const bytes huge = with_size(good, 16000, 16000);
  grows.insert(grows.end(), huge.begin() + 2, huge.end());
  const struct {
    const char* name;
    bytes jpeg;
  } refused[] = {
      {"16000x16000 baseline", huge},
      {"16000x16000 progressive", with_size(progressive, 16000, 16000)},
      {"a small frame, then a huge one", grows},
      {"no JPEG", bytes(4096, 0x55)},
  };
  photo_decoder d;
  for (const auto& c : refused) {
    decoded_t out;
    const int32_t r = d.decode(c.jpeg, &out);
    // The small frame of "a small frame, then a huge one" may come out; nothing larger does.
    EXPECT_TRUE(r < 0 || (out.width <= 64 && out.height <= 48)) << c.name;
    d.decoder->drop_buffers();
  }
  decoded_t out;
  ASSERT_EQ(d.decode(good, &out), 0) << "the decoder works on after what it refused";
  EXPECT_EQ(out.width, 64);
  EXPECT_EQ(out.height, 48);
}

// A second frame header that FFmpeg finds in the file (ffprobe decodes its size) never reaches
// the decoder: in a quantisation table's spare bytes the picture is refused; behind application
// data the decoder is not given, the picture is decoded at its own header's size.
TEST(PhotoDecode, AFrameHeaderHiddenFromTheReaderNeverReachesTheDecoder) {
  test::scratch_dir dir;
  const bytes b420 = make_jpeg(dir, "64x48", "yuvj420p");
  const bytes b444 = make_jpeg(dir, "64x48", "yuvj444p");
  const struct {
    const char* name;
    bytes jpeg;
    int hidden_width;
    bool decoded;  // at 64x48
  } cases[] = {
      {"7000x7000 in a table", with_hidden_frame(b420, 7000, 7000), 7000, false},
      {"7678x4318 in a table", with_hidden_frame(b444, 7678, 4318), 7678, false},
      {"7000x7000 behind application data", with_hidden_frame(b420, 7000, 7000, true), 7000, true},
      {"7678x4318 behind application data", with_hidden_frame(b444, 7678, 4318, true), 7678, true},
  };
  photo_decoder d;
  for (const auto& c : cases) {
    // FFmpeg's own tool decodes the hidden frame.
    test::write_file(dir.file("hidden.jpg"), c.jpeg.data(), c.jpeg.size());
    ASSERT_TRUE(test::run("sh -c 'ffprobe -v quiet -show_entries frame=width -of csv=p=0 " +
                          dir.file("hidden.jpg") + " > " + dir.file("probe.txt") + "'"));
    const bytes probe = test::read_file(dir.file("probe.txt"));
    EXPECT_EQ(std::atoi(std::string(probe.begin(), probe.end()).c_str()), c.hidden_width) << c.name;
    jpeg_header_t h;
    ASSERT_EQ(read_jpeg_header(c.jpeg.data(), c.jpeg.size(), &h), c.decoded) << c.name;
    decoded_t out;
    const int32_t r = d.decode(c.jpeg, &out);
    if (!c.decoded) {
      EXPECT_LT(r, 0) << c.name;
    } else {
      ASSERT_EQ(r, 0) << c.name;
      EXPECT_EQ(out.width, 64) << c.name;
      EXPECT_EQ(out.height, 48) << c.name;
    }
    d.decoder->drop_buffers();
  }
}

TEST(PhotoDecode, LargePhotosComeOutAtTheSizeTheyAreShown) {
  test::scratch_dir dir;
  const struct {
    const char* size;
    int lowres, width, height;  // FFmpeg's decode at that scale
    int shown_width, shown_height;
  } cases[] = {{"7680x4320", 2, 1920, 1080, 1920, 1080}, {"7678x4318", 2, 1920, 1080, 1920, 1080},
               {"1080x1920", 0, 1080, 1920, 1080, 1920}, {"2160x3840", 1, 1080, 1920, 1080, 1920},
               {"1090x16384", 3, 137, 2048, 128, 1920},  {"8000x6000", 2, 2000, 1500, 1440, 1080},
               {"4000x3000", 1, 2000, 1500, 1440, 1080}};
  photo_decoder d;
  for (const auto& c : cases) {
    const bytes jpeg = make_jpeg(dir, c.size, "yuvj420p");
    test::write_file(dir.file("in.jpg"), jpeg.data(), jpeg.size());
    // FFmpeg's own decode at that scale (and scaled to the size shown) is the reference.
    const bool scaled = c.shown_width != c.width;
    ASSERT_TRUE(test::run("ffmpeg -nostdin -loglevel error -y -lowres " + std::to_string(c.lowres) +
                          " -i " + dir.file("in.jpg") +
                          (scaled ? " -vf scale=" + std::to_string(c.shown_width) + ":" +
                                        std::to_string(c.shown_height) + ":flags=area"
                                  : std::string()) +
                          " -f rawvideo -pix_fmt yuvj420p " + dir.file("ref.yuv")));
    const bytes ref = test::read_file(dir.file("ref.yuv"));
    decoded_t out;
    ASSERT_EQ(d.decode(jpeg, &out), 0) << c.size;
    ASSERT_EQ(out.width, c.shown_width) << c.size;
    ASSERT_EQ(out.height, c.shown_height) << c.size;
    const bytes got = packed_picture(out);
    ASSERT_EQ(got.size(), ref.size()) << c.size;
    if (!scaled) {
      EXPECT_TRUE(got == ref) << c.size;
    } else {
      // Another scaler's rounding: within a level or two on average.
      EXPECT_LT(mean_difference(got, ref), 2.0) << c.size;
    }
    // The caller has copied it out: what it took goes, and the next photo decodes anew.
    d.decoder->drop_buffers();
  }
}

}  // namespace
}  // namespace ns_liveplay
