// Time on the servers' worker for the costliest bodies a sender can send: XML slideshow settings
// (refused by their bounds, or as many nodes of every kind as the bounds let through) and binary
// property lists of SETUP, ANNOUNCE texts, "/play" texts and track metadata as large as they may
// be. Prints the best of several runs of each in
// milliseconds; the goal is a few milliseconds at most, so that one request never keeps the
// worker that serves every port from the others.
//   bench_airplay_bodies [runs, default 5]

#include "airplay/audio/sdp_announce.h"
#include "airplay/dmap/dmap_metadata.h"
#include "airplay/engine/air_plist.h"
#include "airplay/engine/audio_session_requests.h"
#include "airplay/http/playback_requests.h"
#include "bench/bench_timing.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string repeated(const std::string& unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

std::string document(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + inner + "</plist>";
}

std::string attributes(size_t n) {
  std::string out = "<dict";
  for (size_t i = 0; i < n; ++i) out += " a" + std::to_string(i) + "=\"\"";
  return document(out + "/>");
}

// A binary property list: an array of `n` references to one integer, references of 2 bytes.
std::string wide_bplist(size_t n) {
  std::string out = "bplist00";
  std::vector<size_t> offsets;
  offsets.push_back(out.size());
  out += static_cast<char>(0xAF);
  out += static_cast<char>(0x11);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n & 0xFF);
  for (size_t i = 0; i < n; ++i) out += std::string("\x00\x01", 2);
  offsets.push_back(out.size());
  out += static_cast<char>(0x10);
  out += static_cast<char>(7);
  const size_t table = out.size();
  for (size_t o : offsets) {
    out += static_cast<char>(o >> 24);
    out += static_cast<char>(o >> 16);
    out += static_cast<char>(o >> 8);
    out += static_cast<char>(o);
  }
  std::string trailer(32, '\0');
  trailer[6] = 4;
  trailer[7] = 2;
  trailer[15] = static_cast<char>(offsets.size());
  for (int i = 0; i < 8; ++i) trailer[24 + i] = static_cast<char>(uint64_t(table) >> (56 - 8 * i));
  return out + trailer;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  struct xml_case {
    const char* name;
    std::string body;
  } xml[] = {
      {"40,000 attributes (389 KB)", attributes(40000)},
      {"2,000,000 comments (14 MB)", document(repeated("<!---->", 2000000) + "<dict/>")},
      {"8 attributes a tag, 2,040 nodes", document("<dict>" +
                                                  repeated("<k a=\"1\" b=\"2\" c=\"3\" d=\"4\" "
                                                           "e=\"5\" f=\"6\" g=\"7\" h=\"8\"/>",
                                                           226) +
                                                  "</dict>")},
      {"2,040 comments and text nodes", document("<dict>" + repeated("<!---->t", 1015) + "</dict>")},
      {"64 KB of text in one element", document("<dict><key>" + std::string(65000, 'x') +
                                               "</key></dict>")},
  };
  for (const auto& c : xml) {
    int result = 0;
    const double ms = bench::BestMs(runs, [&] {
      bd_air::slideshow_settings out;
      result = bd_air::parse_slideshow_settings(c.body.data(), c.body.size(), out);
    });
    std::printf("slideshow XML, %-34s %8.3f ms (result %d)\n", c.name, ms, result);
  }
  struct binary_case {
    const char* name;
    std::string body;
  } binary[] = {
      {"2,000 references (4 KB)", wide_bplist(2000)},
      {"30,000 references (60 KB)", wide_bplist(30000)},
  };
  for (const auto& c : binary) {
    int result = 0;
    const double ms = bench::BestMs(runs, [&] {
      bd_air::setup_body out;
      result = bd_air::parse_setup_body(reinterpret_cast<const uint8_t*>(c.body.data()),
                                        c.body.size(), &out);
    });
    std::printf("SETUP bplist, %-34s %8.3f ms (result %d)\n", c.name, ms, result);
  }
  const std::string sdp = "v=0\r\nm=audio 0 RTP/AVP 96\r\n" +
                          repeated("a=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n", 1400);
  const std::string play = "Content-Location: " + std::string(65000, 'u') + "\nStart-Position: 0.5\n";
  // DMAP items of one byte each in one container, as many as metadata may carry.
  std::string dmap = "mlit";
  const uint32_t items = static_cast<uint32_t>(bd_air::metadata_body_limit / 9 - 1);
  const uint32_t inner = items * 9;
  for (int shift = 24; shift >= 0; shift -= 8) dmap += static_cast<char>(inner >> shift);
  dmap += repeated(std::string("asal\0\0\0\1x", 9), items);
  struct text_case {
    const char* name;
    double ms;
  } texts[] = {
      {"ANNOUNCE, 64 KB of fmtp lines", bench::BestMs(runs, [&] {
         bd_air::sdp_audio_announce out;
         bd_air::parse_announce_sdp(sdp, out);
       })},
      {"/play text, a 64 KB location", bench::BestMs(runs, [&] {
         bd_air::play_request out;
         bd_air::parse_play_text(play, out);
       })},
      {"DMAP metadata, 64 KB of items", bench::BestMs(runs, [&] {
         bd_air::dmap_metadata out;
         bd_air::dmap_collect_metadata(dmap.data(), dmap.size(), out);
       })},
  };
  for (const auto& t : texts) std::printf("%-48s %8.3f ms\n", t.name, t.ms);
  return 0;
}
