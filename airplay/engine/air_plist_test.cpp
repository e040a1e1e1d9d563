#include "airplay/engine/air_plist.h"
#include "airplay/testing/python.h"

#include <gtest/gtest.h>

using namespace bd_air;
using namespace bd_air::test;

namespace {

// Python's own reading of a binary property list, printed as sorted repr.
std::string decoded(const std::vector<char>& bin) {
  return run_python(
      "d = plistlib.loads(IN, fmt=plistlib.FMT_BINARY)\n"
      "def show(v):\n"
      "    if isinstance(v, dict): return '{' + ', '.join(k + ': ' + show(v[k]) for k in v) + '}'\n"
      "    if isinstance(v, list): return '[' + ', '.join(show(x) for x in v) + ']'\n"
      "    if isinstance(v, bytes): return 'b' + str(len(v)) + ':' + v.decode('latin1')\n"
      "    return type(v).__name__ + ':' + str(v)\n"
      "sys.stdout.write(show(d))",
      bin);
}

std::vector<uint8_t> python_plist(const std::string& expr) {
  return as_vector(run_python("sys.stdout.buffer.write(plistlib.dumps(" + expr +
                              ", fmt=plistlib.FMT_BINARY, sort_keys=False))"));
}

}  // namespace

TEST(AirPlist, SetupRepliesReadByPython) {
  std::vector<char> out;
  ASSERT_EQ(build_setup_reply_audio(true, 7001, 7002, 7003, 7004, &out), 0);
  EXPECT_EQ(decoded(out),
            "{eventPort: int:7002, streams: [{controlPort: int:7003, dataPort: int:7004, "
            "type: int:96}], timingPort: int:7001}");
  ASSERT_EQ(build_setup_reply_audio(false, 7001, 7002, 7003, 7004, &out), 0);
  EXPECT_EQ(decoded(out), "{streams: [{controlPort: int:7003, dataPort: int:7004, type: int:96}]}");
  ASSERT_EQ(build_setup_reply_screen(true, 7001, 7002, 7005, true, &out), 0);
  EXPECT_EQ(decoded(out),
            "{eventPort: int:7002, streams: [{dataPort: int:7005, type: int:110}], "
            "timingPort: int:7001}");
  ASSERT_EQ(build_setup_reply_screen(false, 7001, 7002, 7005, false, &out), 0);
  EXPECT_EQ(decoded(out), "{timingPort: int:7001}");
}

TEST(AirPlist, InfoReplyReadByPython) {
  std::map<std::string, std::string> props = {{"deviceid", "AA:BB:CC:DD:EE:FF"},
                                              {"features", "0x4A7FFFF7"},
                                              {"model", "AppleTV2,1"},
                                              {"srvname", "Room"},
                                              {"srcvers", "220.68"},
                                              {"flags", "0x44"},
                                              {"vv", "2"}};
  info_facts f;
  f.properties = &props;
  f.width = 1920;
  f.height = 1080;
  for (int i = 0; i < 32; ++i) f.public_key[i] = static_cast<uint8_t>(i);
  std::vector<char> out;
  ASSERT_EQ(build_info_reply(f, &out), 0);
  const std::string text = decoded(out);
  const std::string pk = "b44:" + base64_text(f.public_key, 32);
  EXPECT_EQ(pk.size(), 48u);
  EXPECT_EQ(text.substr(0, text.find(", displays")),
            "{audioFormats: [{audioInputFormats: int:67108860, audioOutputFormats: int:67108860, "
            "type: int:100}, {audioInputFormats: int:67108860, audioOutputFormats: "
            "int:67108860, type: int:101}], deviceID: str:AA:BB:CC:DD:EE:FF");
  EXPECT_NE(text.find("edid: b344:IP////"), std::string::npos);
  EXPECT_NE(text.find("features: int:14, height: int:1080, heightPixels: int:1080, "
                      "heightPhysical: int:0, widthPhysical: int:0, overscanned: bool:True, "
                      "refreshRate: float:0.03333333333333333, rotation: bool:False, "
                      "uuid: str:e5f7a68d-7b0f-4305-984b-974f677a150b, width: int:1920, "
                      "widthPixels: int:1920}]"),
            std::string::npos);
  EXPECT_NE(text.find("features: int:1249902583, model: str:AppleTV2,1, name: str:Room, pk: " + pk +
                      ", sourceVersion: str:220.68, statusFlags: int:68, vv: str:2}"),
            std::string::npos)
      << text;

  // Without properties only the fixed keys remain.
  info_facts bare;
  ASSERT_EQ(build_info_reply(bare, &out), 0);
  const std::string b = decoded(out);
  EXPECT_EQ(b.find("deviceID"), std::string::npos);
  EXPECT_NE(b.find("pk: b44:"), std::string::npos);
}

TEST(AirPlist, SetupBodiesFromPython) {
  setup_body s;
  const auto audio = python_plist(
      "{'streams': [{'type': 96, 'ct': 8, 'spf': 480, 'streamConnectionID': 77, "
      "'audioFormat': 1, 'controlPort': 5}], 'ekey': bytes(range(72)), 'eiv': bytes(16), "
      "'timingPort': 6001, 'model': 'iPhone10,6', 'osBuildVersion': '17A577'}");
  ASSERT_EQ(parse_setup_body(audio.data(), audio.size(), &s), 0);
  EXPECT_TRUE(s.has_streams && s.stream_is_dictionary);
  EXPECT_EQ(s.type, 96u);
  EXPECT_EQ(audio_format_from_ct(*s.ct), 3);  // AAC-ELD
  EXPECT_EQ(s.spf, 480u);
  EXPECT_EQ(s.connection_id, 77u);
  EXPECT_TRUE(s.has_ekey);
  EXPECT_EQ(s.ekey[71], 71);
  EXPECT_TRUE(s.has_eiv);
  EXPECT_EQ(s.timing_port, 6001u);
  EXPECT_EQ(s.model, "iPhone10,6");
  EXPECT_EQ(s.os_build_version, "17A577");

  const auto bare = python_plist("{'timingPort': 1}");
  ASSERT_EQ(parse_setup_body(bare.data(), bare.size(), &s), 0);
  EXPECT_FALSE(s.has_streams);
  EXPECT_FALSE(s.has_ekey);

  for (const char* bad :
       {"{'ekey': bytes(71)}", "{'eiv': bytes(15)}", "{'streams': []}", "[1, 2]"}) {
    const auto b = python_plist(bad);
    EXPECT_EQ(parse_setup_body(b.data(), b.size(), &s), -1) << bad;
  }
  const uint8_t junk[] = "bplist00 not really";
  EXPECT_EQ(parse_setup_body(junk, sizeof junk, &s), -1);
  EXPECT_EQ(audio_format_from_ct(3), 255);
  EXPECT_EQ(audio_format_from_ct(1), 0);
  EXPECT_EQ(audio_format_from_ct(2), 1);
}

TEST(AirPlist, StreamAndTeardownBodies) {
  uint8_t key[72], iv[16];
  const auto good = python_plist("{'param1': bytes([7]*72), 'param2': bytes([9]*16)}");
  ASSERT_EQ(parse_stream_body(good.data(), good.size(), key, iv), 0);
  EXPECT_EQ(key[71], 7);
  EXPECT_EQ(iv[15], 9);
  for (const char* bad : {"{'param1': bytes(72)}", "{'param1': bytes(71), 'param2': bytes(16)}",
                          "{'param1': 'x'*72, 'param2': bytes(16)}"}) {
    const auto b = python_plist(bad);
    EXPECT_EQ(parse_stream_body(b.data(), b.size(), key, iv), -1) << bad;
  }
  int type = 5;
  const auto t110 = python_plist("{'streams': [{'type': 110}]}");
  EXPECT_EQ(parse_teardown_body(t110.data(), t110.size(), &type), 0);
  EXPECT_EQ(type, 110);
  const auto t7 = python_plist("{'streams': [{'type': 7}]}");
  EXPECT_EQ(parse_teardown_body(t7.data(), t7.size(), &type), 0);
  EXPECT_EQ(type, 0);
  type = 96;
  const auto none = python_plist("{'streams': [{}]}");
  EXPECT_EQ(parse_teardown_body(none.data(), none.size(), &type), -1);
  EXPECT_EQ(type, 96);
}

TEST(AirPlist, SetupBodyTextsWithNulAreRefusedNotFatal) {
  // Python writes "Ph\u00f6ne" as UTF-16, which keeps its NUL; an ASCII string the library
  // cuts at its NUL.
  for (const char* model : {"'Ph\\u00f6ne\\u0000X'", "'a\\x00b'"}) {
    const auto body = python_plist("{'model': " + std::string(model) +
                                   ", 'osBuildVersion': '12A', 'timingPort': 7010}");
    setup_body parsed;
    ASSERT_EQ(parse_setup_body(body.data(), body.size(), &parsed), 0) << model;
    EXPECT_TRUE(!parsed.model || parsed.model == "a") << model;
    EXPECT_EQ(parsed.os_build_version, "12A");
    EXPECT_EQ(parsed.timing_port, 7010u);
  }
}

TEST(AirPlist, TypedReadsCheckTheNodeType) {
  plist_t s = plist_new_string("text"), u = plist_new_uint(7), r = plist_new_real(0.5);
  plist_t d = plist_new_data("\0\1", 2);
  EXPECT_EQ(plist_text(s), "text");
  EXPECT_EQ(plist_uint(u), 7u);
  EXPECT_EQ(plist_real(r), 0.5);
  EXPECT_EQ(plist_bytes(d), std::string_view("\0\1", 2));
  for (plist_t n : {s, u, r, d, plist_t(nullptr)}) {
    EXPECT_EQ(plist_text(n).has_value(), n == s);
    EXPECT_EQ(plist_uint(n).has_value(), n == u);
    EXPECT_EQ(plist_real(n).has_value(), n == r);
    EXPECT_EQ(plist_bytes(n).has_value(), n == d);
  }
  for (plist_t n : {s, u, r, d}) plist_free(n);
}
