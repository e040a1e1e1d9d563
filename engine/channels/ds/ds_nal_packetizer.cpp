/*
 * Turns H.264 NAL units into the RTP packets of a shared-screen sender. A clip is split at its
 * start codes, and each NAL unit gets a timestamp and goes to one packetizer, which sends it whole
 * or as FU-A fragments, adds the header-extension elements and, with FEC on, follows each block of
 * media packets with parity packets. Sequence numbers, frame numbers and the last picture's number
 * carry over between calls, so a stream's NAL units must pass through the same packetizer in
 * order.
 */
#include "engine/channels/ds/ds_nal_packetizer.h"

#include <algorithm>

#include "engine/channels/ds/ds_recv_channel.h"
#include "engine/channels/rtp/rtp_packet.h"

namespace Morvia {
namespace {

constexpr uint8_t kNalSei = 6;
constexpr uint8_t kNalAud = 9;
constexpr size_t kMaxBlock = 48;  // media packets per protection block

}  // namespace

DSNalPacketizer::DSNalPacketizer(const DSSendOptions& options)
    : options_(options), sequence_(options.first_sequence) {
  FecSendContext::Init(&fec_);
  // FU-A framing takes two payload bytes; at a limit of 2 the fragment loop would have a chunk of
  // 0 and never advance.
  if (options_.max_payload < 3) options_.max_payload = 3;
}

bool DSNalPacketizer::Packetize(const uint8_t* nal, size_t length, uint32_t timestamp,
                                std::vector<std::vector<uint8_t>>* out) {
  if (!nal || length == 0 || !out) return false;
  const uint8_t type = nal[0] & 0x1F;
  // SEI and access unit delimiters are refused before a frame number is taken, so they leave no
  // gap in the numbering.
  if (type == kNalSei || type == kNalAud) return false;
  const bool independent = type == 5 || type == 7 || type == 8;
  const uint16_t number = frame_++;

  // The payloads: the NAL unit whole, or FU-A fragments.
  std::vector<std::vector<uint8_t>> payloads;
  if (length <= options_.max_payload) {
    payloads.emplace_back(nal, nal + length);
  } else {
    const size_t chunk = options_.max_payload - 2;
    // Starts at 1 because the NAL header travels split over the two FU-A bytes. With max_payload
    // 1200, a 3000-byte unit gives chunks of 1198, 1198 and 603 bytes, with S set on the first and
    // E on the last.
    for (size_t pos = 1; pos < length; pos += chunk) {
      const size_t n = std::min(chunk, length - pos);
      std::vector<uint8_t> p{uint8_t((nal[0] & 0xE0) | 28), type};
      if (pos == 1) p[1] |= 0x80;
      if (pos + n == length) p[1] |= 0x40;
      p.insert(p.end(), nal + pos, nal + pos + n);
      payloads.push_back(std::move(p));
    }
  }

  std::vector<std::vector<uint8_t>> block;
  for (size_t i = 0; i < payloads.size(); ++i) {
    // Blocks restart with each NAL unit, so parity never spans two frames: 100 payloads make
    // blocks of 48, 48 and 4.
    const bool block_start = i % kMaxBlock == 0;
    const bool block_end = (i + 1) % kMaxBlock == 0 || i + 1 == payloads.size();
    RtpFrameInfo info;
    info.fec_protected = options_.fec;
    info.fec_block_start = options_.fec && block_start;
    info.fec_block_end = options_.fec && block_end;
    info.payload_coding = options_.payload_coding & 3;
    info.frame_start = i == 0;
    info.frame_end = i + 1 == payloads.size();
    info.independent = independent;
    info.reference = (nal[0] & 0x60) != 0;
    info.frame_number = number;
    // An independent unit names itself as its reference; any other names the last picture sent.
    info.ref_frame_number = independent ? number : last_picture_;
    RtpAsFrameInfo as;
    as.fec_protected = info.fec_protected;
    as.fec_block_start = info.fec_block_start;
    as.fec_block_end = info.fec_block_end;
    as.frame_start = info.frame_start;
    as.frame_end = info.frame_end;
    as.reference = info.reference;
    as.frame_number = info.frame_number;
    as.ref_frame_number = info.ref_frame_number;
    as.key_frame_number = info.ref_frame_number;
    uint8_t e1[2], e3[7], e4[9], e6[5];
    size_t n = 0;
    const uint8_t* elements[4];
    int count = 0;
    rtp_hdrext_write_id1(0, nullptr, e1, &n);
    elements[count++] = e1;
    rtp_hdrext_write_id3(info, e3, &n);
    elements[count++] = e3;
    rtp_hdrext_write_id4(as, e4, &n);
    elements[count++] = e4;
    if (options_.source_width && options_.source_height) {
      rtp_hdrext_write_id6(options_.source_width, options_.source_height, e6, &n);
      elements[count++] = e6;
    }
    uint8_t ext[64];
    size_t ext_size = 0;
    if (!rtp_hdrext_build(ext, sizeof ext, elements, count, &ext_size)) return false;
    RtpHeaderRecord h;
    h.timestamp = timestamp;
    h.ssrc = options_.ssrc;
    h.sequence = sequence_++;
    h.marker_type = uint8_t(kDSMediaPayloadType << 1 | (info.frame_end ? 1 : 0));
    std::vector<uint8_t> packet(kRtpFixedHeader + ext_size + payloads[i].size());
    size_t size = 0;
    if (!rtp_build_packet(packet.data(), h, packet.size(), ext, payloads[i].data(),
                          payloads[i].size(), &size)) {
      return false;
    }
    packet.resize(size);
    out->push_back(packet);
    if (options_.fec) {
      block.push_back(std::move(packet));
      if (block_end) {
        AppendFec(block, out);
        block.clear();
      }
    }
  }
  // Set after the loop, so this unit's own packets still name the picture before it. Parameter
  // sets take a frame number but are not recorded here: with SPS 1, PPS 2 and IDR 3, the next
  // slice refers to 3.
  if (type >= 1 && type <= 5) last_picture_ = number;
  return true;
}

bool DSNalPacketizer::AppendFec(const std::vector<std::vector<uint8_t>>& block,
                                std::vector<std::vector<uint8_t>>* out) {
  const int k = int(block.size());
  // One parity packet plus one for each four media packets, capped at kFecMaxM: 3 media packets
  // give 1.
  const int m = std::min(1 + k / 4, kFecMaxM);
  std::vector<const uint8_t*> media;
  std::vector<size_t> lengths;
  size_t longest = 0;
  for (const auto& p : block) {
    media.push_back(p.data());
    lengths.push_back(p.size());
    longest = std::max(longest, p.size());
  }
  const size_t capacity = 64 + kFecHeader + longest;
  std::vector<std::vector<uint8_t>> fec(static_cast<size_t>(m), std::vector<uint8_t>(capacity));
  std::vector<uint8_t*> buffers;
  for (auto& f : fec) buffers.push_back(f.data());
  std::vector<size_t> sizes(static_cast<size_t>(m));
  if (fec_build_group(&fec_, media.data(), lengths.data(), k, m, nullptr, options_.fec_payload_type,
                      buffers.data(), capacity, sizes.data()) != 0) {
    return false;
  }
  for (int i = 0; i < m; ++i) {
    fec[size_t(i)].resize(sizes[size_t(i)]);
    out->push_back(std::move(fec[size_t(i)]));
  }
  return true;
}

std::vector<std::vector<uint8_t>> ds_split_annexb(const uint8_t* s, size_t length) {
  std::vector<std::vector<uint8_t>> nals;
  if (!s) return nals;
  size_t start = 0;
  bool open = false;
  auto flush = [&](size_t end) {
    // Bytes ahead of the first start code belong to no NAL unit and are dropped.
    if (!open) return;
    while (end > start && s[end - 1] == 0) --end;  // a four-byte start code's leading zero
    if (end > start) nals.emplace_back(s + start, s + end);
  };
  // In 00 00 00 01 67 42 00 00 00 01 68 the code is found at offsets 1 and 7; the zero at 6 is
  // trimmed, leaving 67 42 and 68.
  for (size_t i = 0; i + 3 <= length;) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      flush(i);
      start = i + 3;
      open = true;
      i += 3;
    } else {
      ++i;
    }
  }
  flush(length);
  return nals;
}

std::vector<std::vector<std::vector<uint8_t>>> ds_packetize_clip(const uint8_t* stream,
                                                                 size_t length,
                                                                 const DSSendOptions& options,
                                                                 uint32_t start_timestamp,
                                                                 uint32_t picture_ticks) {
  DSNalPacketizer packetizer(options);
  std::vector<std::vector<std::vector<uint8_t>>> frames;
  uint32_t picture = 0;
  for (const auto& nal : ds_split_annexb(stream, length)) {
    const uint8_t type = nal[0] & 0x1F;
    const bool is_picture = type >= 1 && type <= 5;
    // The frame list keys frames by timestamp, so a parameter set needs one of its own, just
    // before the picture that follows. With start 90000 and 3000 ticks, ahead of the second
    // picture an SPS (7) gets 92975 and a PPS (8) 92976; the picture gets 93000.
    const uint32_t ts = start_timestamp + picture * picture_ticks - (is_picture ? 0 : 32u - type);
    std::vector<std::vector<uint8_t>> packets;
    if (packetizer.Packetize(nal.data(), nal.size(), ts, &packets)) frames.push_back(packets);
    if (is_picture) ++picture;
  }
  return frames;
}

}  // namespace Morvia
