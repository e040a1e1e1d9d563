// An AS stream for tests, built from an Annex B clip: each NAL unit (SEI and delimiters left
// out) is a frame of layer 0. Parameter sets and IDR pictures reset all layers (reference mode
// 2, referring to themselves); other pictures refer to the previous picture and to the last IDR
// picture as their key frame. Frames go out whole or as FU-A fragments with element 4.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/channels/as/as_frame_ref_tracker.h"
#include "engine/channels/as/testing/as_packets.h"
#include "engine/channels/ds/ds_nal_packetizer.h"
#include "engine/channels/rtp/rtp_packet.h"

namespace Morvia::test {

struct ASTestFrame {
  std::vector<uint8_t> nal;
  RtpAsFrameInfo info;
  uint32_t timestamp = 0;
  bool picture = false;

  // The frame as a decoder takes it; `lost` drops its data.
  ASFrameInfo AsInfo(bool lost = false) const {
    ASFrameInfo f;
    if (!lost) {
      f.data = nal.data();
      f.length = uint32_t(nal.size());
    }
    f.isReference = info.reference;
    f.refMode = info.ref_mode;
    f.layer = info.layer;
    f.frameNo = info.frame_number;
    f.refFrameNo = info.ref_frame_number;
    f.keyFrameNo = info.key_frame_number;
    return f;
  }
};

// Pictures 40 ms apart from `start`, parameter sets just before their picture.
inline std::vector<ASTestFrame> ASFramesOfClip(const std::vector<uint8_t>& clip,
                                               uint32_t start = 90000, uint16_t first_no = 0) {
  std::vector<ASTestFrame> frames;
  uint16_t number = first_no, last_picture = first_no, key = first_no;
  uint32_t picture = 0;
  for (const auto& nal : ds_split_annexb(clip.data(), clip.size())) {
    const uint8_t type = nal[0] & 0x1F;
    if (type == 6 || type == 9) continue;
    ASTestFrame f;
    f.nal = nal;
    f.picture = type >= 1 && type <= 5;
    const bool resets = type == 5 || type == 7 || type == 8;
    f.timestamp = start + picture * 3600 - (f.picture ? 0 : 32u - type);
    f.info.reference = (nal[0] & 0x60) != 0;
    f.info.ref_mode = resets ? 2 : 0;
    f.info.frame_number = number;
    f.info.ref_frame_number = resets ? number : last_picture;
    if (type == 5) key = number;
    f.info.key_frame_number = resets ? number : key;
    if (f.picture) {
      last_picture = number;
      ++picture;
    }
    ++number;
    frames.push_back(std::move(f));
  }
  return frames;
}

// The packets of one frame, sequence numbers from *seq on.
inline std::vector<std::vector<uint8_t>> ASPacketsOfFrame(const ASTestFrame& f, uint16_t* seq,
                                                          size_t max_payload = 1200) {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<std::vector<uint8_t>> payloads;
  const std::vector<uint8_t>& nal = f.nal;
  if (nal.size() <= max_payload) {
    payloads.push_back(nal);
  } else {
    const size_t chunk = max_payload - 2;
    for (size_t pos = 1; pos < nal.size(); pos += chunk) {
      const size_t n = std::min(chunk, nal.size() - pos);
      std::vector<uint8_t> p{uint8_t((nal[0] & 0xE0) | 28), uint8_t(nal[0] & 0x1F)};
      if (pos == 1) p[1] |= 0x80;
      if (pos + n == nal.size()) p[1] |= 0x40;
      p.insert(p.end(), nal.begin() + long(pos), nal.begin() + long(pos + n));
      payloads.push_back(std::move(p));
    }
  }
  for (size_t i = 0; i < payloads.size(); ++i) {
    RtpAsFrameInfo info = f.info;
    info.frame_start = i == 0;
    info.frame_end = i + 1 == payloads.size();
    packets.push_back(BuildASPacket((*seq)++, f.timestamp, info, payloads[i]));
  }
  return packets;
}

}  // namespace Morvia::test
