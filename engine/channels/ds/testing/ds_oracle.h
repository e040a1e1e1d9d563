// Streams for oracle tests: an x264 clip made in the test run, its NAL units, and FFmpeg's RTP
// muxer packetising it (packetization mode 1) onto a loopback UDP port.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/channels/ds/ds_nal_packetizer.h"
#include "engine/channels/rtp/testing/rtp_capture.h"

namespace Morvia::test {

inline int RunShell(const std::string& command) { return std::system(command.c_str()); }

inline std::string MakeTempDir(const char* prefix) {
  std::string t = std::string("/tmp/") + prefix + "XXXXXX";
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back(0);
  const char* d = mkdtemp(buf.data());
  return d ? d : "";
}

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Encodes a moving test picture with x264 (no B-frames, no weighted prediction); empty on
// failure.
inline std::string MakeX264Clip(const std::string& dir, int width, int height, int frames,
                                int keyint) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string yuv = dir + "/raw.yuv", clip = dir + "/clip.264";
  if (RunShell("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" + size +
               ":rate=25 -frames:v " + std::to_string(frames) + " -pix_fmt yuv420p " + yuv) != 0)
    return "";
  if (RunShell("x264 --quiet --no-progress --bframes 0 --weightp 0 --keyint " +
               std::to_string(keyint) + " --input-res " + size + " --fps 25 -o " + clip + " " +
               yuv) != 0)
    return "";
  return clip;
}

// The NAL units of an Annex B stream, without start codes.
inline std::vector<std::vector<uint8_t>> SplitAnnexB(const std::vector<uint8_t>& s) {
  return ds_split_annexb(s.data(), s.size());
}

// FFmpeg's RTP packets of `clip` (payload type 99, SSRC 0x1234), received on loopback.
inline std::vector<std::vector<uint8_t>> FfmpegRtpPackets(const std::string& clip,
                                                          int packet_size) {
  return CaptureFfmpegRtp("-f h264 -framerate 25 -i " + clip +
                          " -c copy -f rtp -payload_type 99 -ssrc 4660 -pkt_size " +
                          std::to_string(packet_size));
}

}  // namespace Morvia::test
