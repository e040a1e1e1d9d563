/*
 * Checks the property-list builders and parsers against Python's plistlib, so that no mistake
 * shared by a writer and its own reader can hide. Replies are built here, decoded by Python and
 * compared as text; request bodies go the other way, from a Python expression to bytes to a
 * parser. Bodies that Python would not write are put together byte by byte by the bplist,
 * container and nested helpers. The bounds tests ask the checker for its verdict first, then
 * confirm that the parsers answer the same body with k_plist_refused.
 */
#include "airplay/engine/air_plist.h"
#include "airplay/testing/python.h"
#include "airplay/http/playback_requests.h"

#include <gtest/gtest.h>

using namespace bd_air;
using namespace bd_air::test;

namespace {

// Python's own reading of a binary property list, printed as sorted repr.
std::string decoded(const std::vector<char>& bin) {
  // Keys come out in the order the body stores them, so the expected texts also pin the order in
  // which the builders write. Scalars carry their Python type name, which keeps a boolean apart
  // from an integer 1. Data prints as its length and its bytes in latin1, where one byte is one
  // character.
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

// The expression is pasted into the script as Python source, so a caller can use ranges, lambdas
// or comprehensions. sort_keys=False keeps the keys as written, and the bytes go through
// stdout.buffer because the text layer would encode them.
std::vector<uint8_t> python_plist(const std::string& expr) {
  return as_vector(run_python("sys.stdout.buffer.write(plistlib.dumps(" + expr +
                              ", fmt=plistlib.FMT_BINARY, sort_keys=False))"));
}

}  // namespace

// The event port belongs to the first reply of a session. In the audio reply the timing port goes
// with it, while the screen reply below still names the timing port when neither the first flag
// nor a stream is given.
TEST(AirPlist, SetupRepliesReadByPython) {
  std::vector<char> out;
  ASSERT_EQ(build_setup_reply_audio(true, 7001, 7002, 7003, 7004, &out), 0);
  EXPECT_EQ(decoded(out),
            "{eventPort: int:7002, streams: [{controlPort: int:7003, dataPort: int:7004, "
            "type: int:96}], timingPort: int:7001}");
  // One vector serves all four calls, so the test relies on a builder replacing what the vector
  // held.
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
  // Values are text here, but some change type in the reply: "0x4A7FFFF7" is expected as the
  // integer 1249902583 and "0x44" as 68, while "vv" stays the string "2".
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
  // The key travels as a data node holding base64 text, not as 32 raw bytes. 32 bytes are ten
  // groups of three and a rest of two, so 11 groups of four characters make 44, and the prefix
  // "b44:" brings the string to 48.
  const std::string pk = "b44:" + base64_text(f.public_key, 32);
  EXPECT_EQ(pk.size(), 48u);
  // Compares everything before the displays entry exactly; the long display data after it is
  // searched for in pieces instead.
  EXPECT_EQ(text.substr(0, text.find(", displays")),
            "{audioFormats: [{audioInputFormats: int:67108860, audioOutputFormats: int:67108860, "
            "type: int:100}, {audioInputFormats: int:67108860, audioOutputFormats: "
            "int:67108860, type: int:101}], deviceID: str:AA:BB:CC:DD:EE:FF");
  EXPECT_NE(text.find("edid: b344:IP////"), std::string::npos);
  // The width and height from the facts must each appear twice, under the plain key and the pixel
  // key, while the physical sizes stay 0.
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
  // A null property map is allowed: keys whose value comes from the map drop out, but the public
  // key is still written.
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
  // Byte i of the key holds the value i, so 71 in the last place shows that all 72 bytes were
  // copied in order.
  EXPECT_EQ(s.ekey[71], 71);
  EXPECT_TRUE(s.has_eiv);
  EXPECT_EQ(s.timing_port, 6001u);
  EXPECT_EQ(s.model, "iPhone10,6");
  EXPECT_EQ(s.os_build_version, "17A577");

  // The same struct is parsed into again on purpose. The flags set by the audio body above must be
  // back to false, so a parse may not leave anything from an earlier body behind.
  const auto bare = python_plist("{'timingPort': 1}");
  ASSERT_EQ(parse_setup_body(bare.data(), bare.size(), &s), 0);
  EXPECT_FALSE(s.has_streams);
  EXPECT_FALSE(s.has_ekey);

  // A key and an iv one byte short, a stream list without an element 0, and a root that is an
  // array. These are within the bounds, so the answer is -1 and not k_plist_refused.
  for (const char* bad :
       {"{'ekey': bytes(71)}", "{'eiv': bytes(15)}", "{'streams': []}", "[1, 2]"}) {
    const auto b = python_plist(bad);
    EXPECT_EQ(parse_setup_body(b.data(), b.size(), &s), -1) << bad;
  }
  // Starts with the right magic but is 20 bytes long with its NUL, less than the 8 bytes of header
  // and 32 of trailer a binary list needs. It counts as no property list, hence -1.
  const uint8_t junk[] = "bplist00 not really";
  EXPECT_EQ(parse_setup_body(junk, sizeof junk, &s), -1);
  // 3 is no power of two and gives 255; 1 is 2^0 and 2 is 2^1, giving 0 and 1.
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
  // The first body lacks param2, the second is one byte short, and the third has the right length
  // but is a string, so the node type has to be checked as well as the size.
  for (const char* bad : {"{'param1': bytes(72)}", "{'param1': bytes(71), 'param2': bytes(16)}",
                          "{'param1': 'x'*72, 'param2': bytes(16)}"}) {
    const auto b = python_plist(bad);
    EXPECT_EQ(parse_stream_body(b.data(), b.size(), key, iv), -1) << bad;
  }
  // 5 is none of the values the parser may store, so a missing write would show.
  int type = 5;
  const auto t110 = python_plist("{'streams': [{'type': 110}]}");
  EXPECT_EQ(parse_teardown_body(t110.data(), t110.size(), &type), 0);
  EXPECT_EQ(type, 110);
  // A stream type other than 96 or 110 is no error: the call succeeds and reports 0.
  const auto t7 = python_plist("{'streams': [{'type': 7}]}");
  EXPECT_EQ(parse_teardown_body(t7.data(), t7.size(), &type), 0);
  EXPECT_EQ(type, 0);
  // Set to 96 first so that the failing parse below can be seen to leave it alone.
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
    // Both outcomes are accepted: no model when the NUL reaches the reader, or "a" when the
    // library has already cut the string. The fields beside it must still be read, so one bad text
    // does not fail the body.
    EXPECT_TRUE(!parsed.model || parsed.model == "a") << model;
    EXPECT_EQ(parsed.os_build_version, "12A");
    EXPECT_EQ(parsed.timing_port, 7010u);
  }
}

TEST(AirPlist, TypedReadsCheckTheNodeType) {
  plist_t s = plist_new_string("text"), u = plist_new_uint(7), r = plist_new_real(0.5);
  // The length is passed because the data starts with a NUL, which would end it at once as a C
  // string. The expected string_view below names its length for the same reason.
  plist_t d = plist_new_data("\0\1", 2);
  EXPECT_EQ(plist_text(s), "text");
  EXPECT_EQ(plist_uint(u), 7u);
  EXPECT_EQ(plist_real(r), 0.5);
  EXPECT_EQ(plist_bytes(d), std::string_view("\0\1", 2));
  // Tries all four readers on all four nodes and on null. A reader may give a value just for its
  // own node, and null equals none of the handles, so it must give nothing everywhere.
  for (plist_t n : {s, u, r, d, plist_t(nullptr)}) {
    EXPECT_EQ(plist_text(n).has_value(), n == s);
    EXPECT_EQ(plist_uint(n).has_value(), n == u);
    EXPECT_EQ(plist_real(n).has_value(), n == r);
    EXPECT_EQ(plist_bytes(n).has_value(), n == d);
  }
  // None of the nodes was put into a container, so each is freed by itself, after the last use of
  // a view into it.
  for (plist_t n : {s, u, r, d}) plist_free(n);
}

namespace {

// A binary property list of hand-made objects (each given whole, marker first) with offsets of 4
// bytes and references of 4 bytes; `count` overrides the trailer's object count.
std::vector<uint8_t> bplist(const std::vector<std::vector<uint8_t>>& objects, uint64_t top = 0,
                            uint64_t count = 0) {
  // The eight bytes of magic come first, so the first object has offset 8.
  std::vector<uint8_t> out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<uint32_t> offsets;
  for (const auto& o : objects) {
    offsets.push_back(static_cast<uint32_t>(out.size()));
    out.insert(out.end(), o.begin(), o.end());
  }
  // Taken before the offsets are appended, because the trailer must name where the table starts.
  const uint64_t table = out.size();
  // Writes the low n bytes of v with the highest first, the byte order of the format.
  const auto put = [&](uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (uint32_t o : offsets) put(o, 4);
  // The trailer is 32 bytes: six zeros, the two sizes, then three numbers of 8 bytes. The reader
  // finds it by counting back from the end, so nothing may follow it.
  out.insert(out.end(), 6, 0);
  out.push_back(4);  // offset size
  out.push_back(4);  // reference size
  // A count of 0 means the real number of objects, so this helper cannot claim zero objects.
  put(count ? count : objects.size(), 8);
  put(top, 8);
  put(table, 8);
  return out;
}

// An array (marker 0xA_) or dictionary (0xD_) of up to 14 references.
std::vector<uint8_t> container(uint8_t kind, std::initializer_list<uint32_t> refs) {
  // The low half of the marker counts array elements, or pairs in a dictionary, whose key
  // references all come before its value references. {1, 0} as a dictionary is therefore 0xD1 with
  // object 1 as key and object 0 as value. A low half of 15 would announce a separate length,
  // hence the limit of 14.
  std::vector<uint8_t> o = {static_cast<uint8_t>(kind << 4 | (kind == 0xD ? refs.size() / 2
                                                                            : refs.size()))};
  for (uint32_t r : refs)
    for (int i = 3; i >= 0; --i) o.push_back(static_cast<uint8_t>(r >> (8 * i)));
  return o;
}

// `levels` arrays, each holding the next, around a boolean.
std::vector<uint8_t> nested(uint32_t levels) {
  std::vector<std::vector<uint8_t>> objects;
  // Object i refers to object i + 1, and the boolean pushed after the loop gets the index the last
  // array names.
  for (uint32_t i = 0; i < levels; ++i) objects.push_back(container(0xA, {i + 1}));
  objects.push_back({0x08});
  return bplist(objects);
}

}  // namespace

// Bodies that senders and the project's peers write pass; shared keys and values, which Python
// and Apple's writers both use, are followed as often as they are referenced.
TEST(PlistBounds, BodiesAsWrittenPass) {
  // The list of 100 small dictionaries is the case for shared scalars: followed by reference it
  // comes to 503 nodes, five for each dictionary and three around them, and must still pass.
  for (const char* expr :
       {"{'streams': [{'type': 96, 'ct': 8, 'spf': 480, 'streamConnectionID': 77, "
        "'audioFormat': 1, 'controlPort': 5, 'usingScreen': True}], 'ekey': bytes(72), "
        "'eiv': bytes(16), 'timingPort': 6001, 'model': 'iPhone10,6', 'osBuildVersion': '17A577'}",
        "{'param1': bytes(72), 'param2': bytes(16)}",
        "{'Content-Location': 'http://h/v.mp4', 'Start-Position': 0.25, 'path': '/v', "
        "'host': 'h', 'uuid': 'x'*36, 'rate': 1.0, 'volume': 1.0}",
        "{'streams': [{'type': 110}, {'type': 96}]}",
        "{'data': bytes(200000), 'info': {'id': 7, 'key': 'same', 'other': 'same'}}",
        "{'list': [{'k': 'v', 'n': 1} for _ in range(100)]}"}) {
    const auto body = python_plist(expr);
    ASSERT_FALSE(body.empty()) << expr;
    EXPECT_EQ(check_binary_plist(body.data(), body.size()), plist_verdict::ok) << expr;
  }
}

// The wide list multiplies 16 references over five levels, 1,048,576 paths to the inner list from
// a tiny body. It is only seven levels deep, so the node count has to stop it and not the depth.
TEST(PlistBounds, BombsAreRefusedBeforeTheParser) {
  // Python writes each list once and refers to it from every place it appears.
  const auto wide = python_plist("(lambda a: [a := [a] * 16 for _ in range(5)][-1])([1])");
  // Doubles 24 times around a list with one number, which makes 26 levels, so the depth limit is
  // the expected verdict.
  const auto doubling = python_plist("(lambda a: [a := [a, a] for _ in range(24)][-1])([1])");
  std::vector<uint8_t> chunk(60000, 0x41);
  // 0x4F is data whose length follows as an integer, 0x11 an integer of two bytes, and 0xEA60 is
  // 60,000.
  chunk.insert(chunk.begin(), {0x4F, 0x11, 0xEA, 0x60});  // data of 60,000 bytes
  // Ten references to one chunk stand for 600,000 bytes in a body of about 60,000. The limit is on
  // what the parser would copy out, not on the size of the body.
  const auto shared_data = bplist({container(0xA, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}), chunk});
  std::vector<uint8_t> out_of_body = bplist({container(0xA, {1}), {0x09}});
  // The byte just before the 32-byte trailer is the low byte of the last offset. Object 1 sits at
  // 13, after 8 bytes of magic and an array of 5; the change makes that 240 in a body of 54 bytes.
  out_of_body[out_of_body.size() - 32 - 1] = 0xF0;  // object 1's offset past the table
  // Levels count the root and the innermost value: nested(8) is eight arrays and a boolean, 9
  // levels and refused, while nested(7) reaches 8 and passes. The table case claims 1,048,576
  // objects, whose offsets alone would fill 4 MiB.
  struct {
    const char* name;
    std::vector<uint8_t> body;
    plist_verdict verdict;
  } cases[] = {
      {"16 references on 5 levels", wide, plist_verdict::too_many_nodes},
      {"two references on 24 levels", doubling, plist_verdict::too_deep},
      {"100,000 levels", nested(100000), plist_verdict::too_deep},
      {"9 levels", nested(8), plist_verdict::too_deep},
      {"8 levels", nested(7), plist_verdict::ok},
      {"two arrays holding each other", bplist({container(0xA, {1}), container(0xA, {0})}),
       plist_verdict::cycle},
      {"a dictionary holding itself", bplist({container(0xD, {1, 0}), {0x51, 'k'}}),
       plist_verdict::cycle},
      {"a reference past the objects", bplist({container(0xA, {2}), {0x09}}),
       plist_verdict::out_of_range},
      {"an offset past the objects", out_of_body, plist_verdict::out_of_range},
      {"a root past the objects", bplist({{0x09}}, 1), plist_verdict::out_of_range},
      {"a table past the body", bplist({{0x09}}, 0, 1 << 20), plist_verdict::out_of_range},
      {"60 kB of data referenced 10 times", shared_data, plist_verdict::too_large},
      {"data longer than the body", bplist({{0x4F, 0x12, 0x7F, 0, 0, 0, 1}}),
       plist_verdict::malformed},
      {"an unknown object", bplist({{0x70}}), plist_verdict::malformed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_binary_plist(c.body.data(), c.body.size()), c.verdict) << c.name;
    // A malformed body is not reported as k_plist_refused, and the passing one has an array as its
    // root, so the refusal code is expected for the remaining verdicts alone.
    if (c.verdict == plist_verdict::ok || c.verdict == plist_verdict::malformed) continue;
    setup_body s;
    EXPECT_EQ(parse_setup_body(c.body.data(), c.body.size(), &s), k_plist_refused) << c.name;
    uint8_t key[72], iv[16];
    EXPECT_EQ(parse_stream_body(c.body.data(), c.body.size(), key, iv), k_plist_refused);
    int type = 0;
    EXPECT_EQ(parse_teardown_body(c.body.data(), c.body.size(), &type), k_plist_refused);
  }
}

TEST(PlistBounds, XmlBodiesAreCountedAndMeasured) {
  const std::string head = "<?xml version=\"1.0\"?><!DOCTYPE plist><plist version=\"1.0\">";
  const std::string settings =
      head + "<dict><key>settings</key><dict><key>slideDuration</key><integer>3</integer>"
             "<key>theme</key><string>Classic</string></dict><key>state</key>"
             "<string>playing</string></dict></plist>";
  slideshow_settings out;
  EXPECT_EQ(parse_slideshow_settings(settings.data(), settings.size(), out), 0);
  EXPECT_EQ(out.slide_duration, 3u);
  std::string wide = head + "<dict>";
  for (int i = 0; i < 3000; ++i) wide += "<key>k</key>";
  wide += "</dict></plist>";
  // The 20 arrays are closed properly, so depth is the one thing wrong with this body.
  std::string deep = head;
  for (int i = 0; i < 20; ++i) deep += "<array>";
  for (int i = 0; i < 20; ++i) deep += "</array>";
  deep += "</plist>";
  // Tags inside comments, character data and quoted values are not elements.
  const std::string hidden = head + "<!-- <a><a><a><a><a><a><a><a><a> --><dict b=\"<a><a>\">" +
                             "<![CDATA[<a><a><a><a><a><a><a><a><a>]]></dict></plist>";
  // Every node the parser makes counts, not only elements: attributes (compared with every
  // earlier one of their tag), comments, character data, declarations, unknown markup, text.
  const auto repeated = [](const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  std::string attributes;
  // The names differ, so no attribute repeats another. 40 on one tag are already too many, far
  // fewer than the elements other cases need, since the cost of comparing grows with the square of
  // their number.
  for (int i = 0; i < 40; ++i) attributes += " a" + std::to_string(i) + "=\"\"";
  const std::string many_attributes = head + "<dict" + attributes + "></dict></plist>";
  const std::string closing_attributes = head + "<dict></dict" + attributes + "></plist>";
  const std::string spread_attributes =
      head + "<dict>" + repeated("<key a=\"1\" b='2'>k</key>", 600) + "</dict></plist>";
  const std::string comments = head + repeated("<!---->", 3000) + "<dict/></plist>";
  const std::string cdata = head + "<dict>" + repeated("<![CDATA[x]]>", 3000) + "</dict></plist>";
  const std::string declarations = head + repeated("<?x?>", 3000) + "<dict/></plist>";
  const std::string unknown = head + repeated("<!x>", 3000) + "<dict/></plist>";
  // Together with the next body this shows that text counts: 1,500 elements pass when whitespace
  // stands between them and fail when a letter follows each.
  const std::string text = head + "<dict>" + repeated("<a/>t", 1500) + "</dict></plist>";
  const std::string spaced = head + "<dict>" + repeated("\n\t<true/>", 1500) + "</dict></plist>";
  // A quoted '>' does not end a closing tag, as for the parser.
  const std::string quoted_close = head + "<dict></dict x=\">\"></plist>";
  // The text member is a reference, so the long strings are not copied. The temporary in the last
  // row lives as long as the array because brace initialization of an aggregate extends it; a
  // constructor in this struct would leave it dangling.
  struct {
    const std::string& text;
    plist_verdict verdict;
  } cases[] = {{settings, plist_verdict::ok},
               {hidden, plist_verdict::ok},
               {spaced, plist_verdict::ok},
               {quoted_close, plist_verdict::ok},
               {wide, plist_verdict::too_many_nodes},
               {many_attributes, plist_verdict::too_many_nodes},
               {closing_attributes, plist_verdict::too_many_nodes},
               {spread_attributes, plist_verdict::too_many_nodes},
               {comments, plist_verdict::too_many_nodes},
               {cdata, plist_verdict::too_many_nodes},
               {declarations, plist_verdict::too_many_nodes},
               {unknown, plist_verdict::too_many_nodes},
               {text, plist_verdict::too_many_nodes},
               {deep, plist_verdict::too_deep},
               {head + "<!-- no end", plist_verdict::malformed}};
  for (const auto& c : cases)
    EXPECT_EQ(check_xml_plist(c.text.data(), c.text.size()), c.verdict) << c.text.substr(0, 200);
  EXPECT_EQ(parse_slideshow_settings(wide.data(), wide.size(), out), k_plist_refused);
  EXPECT_EQ(parse_slideshow_settings(deep.data(), deep.size(), out), k_plist_refused);
}
