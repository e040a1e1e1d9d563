/*
 * Checks the DMAP walker, the metadata collector and the content-code table. Elements are built in
 * memory or read from a fixture, and a recorder turns each callback into a line of text, so a test
 * can compare the kind, order and value of all reports at once. Malformed inputs are judged by the
 * result together with the number of reports made before the fault.
 */
#include "airplay/dmap/dmap_content_codes.h"
#include "airplay/dmap/dmap_metadata.h"
#include "airplay/dmap/dmap_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

using namespace bd_air;

namespace {

using bytes = std::string;

// Builds one element: the code, the payload's length as four big-endian bytes, then the payload. A
// 3-byte payload gets 00 00 00 03. Calls nest, so the result of one can be the payload of another.
bytes el(const std::string& code, const bytes& payload) {
  bytes out = code;
  const auto n = static_cast<uint32_t>(payload.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  return out + payload;
}

// Records every report as one line of text.
struct trace {
  std::vector<std::string> lines;

  // The callbacks are plain function pointers and can't capture, so they find their recorder
  // through the context pointer.
  static trace& of(void* c) { return *static_cast<trace*>(c); }
  static std::string head(const char* kind, const char* code, const char* name) {
    return std::string(kind) + " " + code + " " + name;
  }

  // The table holds the address of this object, so the recorder has to stay in place while the
  // table is in use.
  dmap_callbacks callbacks() {
    dmap_callbacks cb{};
    cb.container_start = [](void* c, const char* code, const char* name) {
      of(c).lines.push_back(head("start", code, name));
    };
    cb.container_end = [](void* c, const char* code, const char* name) {
      of(c).lines.push_back(head("end", code, name));
    };
    cb.signed_value = [](void* c, const char* code, const char* name, int32_t v) {
      of(c).lines.push_back(head("s32", code, name) + " " + std::to_string(v));
    };
    cb.signed64_value = [](void* c, const char* code, const char* name, int64_t v) {
      of(c).lines.push_back(head("s64", code, name) + " " + std::to_string(v));
    };
    cb.unsigned_value = [](void* c, const char* code, const char* name, uint32_t v) {
      of(c).lines.push_back(head("u32", code, name) + " " + std::to_string(v));
    };
    cb.unsigned64_value = [](void* c, const char* code, const char* name, uint64_t v) {
      of(c).lines.push_back(head("u64", code, name) + " " + std::to_string(v));
    };
    cb.date_value = [](void* c, const char* code, const char* name, uint32_t v) {
      of(c).lines.push_back(head("date", code, name) + " " + std::to_string(v));
    };
    cb.string_value = [](void* c, const char* code, const char* name, const char* s, size_t n) {
      // Built from pointer and length, because the bytes carry no terminator.
      of(c).lines.push_back(head("str", code, name) + " " + std::string(s, n));
    };
    cb.data_value = [](void* c, const char* code, const char* name, const unsigned char*,
                       size_t n) {
      // Records the byte count, not the content, so the "3" in a data line means three bytes.
      of(c).lines.push_back(head("data", code, name) + " " + std::to_string(n));
    };
    cb.context = this;
    return cb;
  }

  // Lines add up over several calls; a test that reuses a recorder clears them in between.
  int parse(const bytes& data) {
    const dmap_callbacks cb = callbacks();
    return dmap_parse(&cb, data.data(), data.size());
  }
};

TEST(DmapParser, PythonPackedTreeReportsEveryKind) {
  // DMAP_FIXTURE is a path set by the build. Binary mode keeps the bytes as they are on platforms
  // that translate line ends.
  std::ifstream in(DMAP_FIXTURE, std::ios::binary);
  ASSERT_TRUE(in) << DMAP_FIXTURE;
  const bytes fixture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  trace t;
  ASSERT_EQ(t.parse(fixture), 0);
  // Both rules for list items show up here: inside abar, mlit is a plain string, while inside mlcl
  // or at the top it is a container. The codes zzzz, yyyy and xxxx are not in the table, so their
  // types are guessed and the code doubles as the name; xxxx holds 01 FF, which is 511. The 3-byte
  // astn is an integer of unusual size and arrives as data.
  const std::vector<std::string> expected = {
      "start mlit dmap.listingitem",
      "str asal daap.songalbum Blue Train",
      "str asar daap.songartist John Coltrane",
      "str minm dmap.itemname Moment\u2019s Notice",
      "u32 astm daap.songtime 546000",
      "s32 asrv daap.songrelativevolume -3",
      "u32 aeNV com.apple.itunes.norm-volume 48879",
      "u64 mper dmap.persistentid 81985529216486895",
      "s64 msto dmap.utcoffset -7200",
      "date asda daap.songdateadded 1700000000",
      "str apro daap.protocolversion 3.12",
      "data aeCD com.apple.itunes.flat-chapter-data 3",
      "data astn daap.songtracknumber 3",
      "end mlit dmap.listingitem",
      "start mlcl dmap.listing",
      "start mlit dmap.listingitem",
      "u32 miid dmap.itemid 42",
      "end mlit dmap.listingitem",
      "end mlcl dmap.listing",
      "start abar daap.browseartistlisting",
      "str mlit dmap.listingitem Alice",
      "str mlit dmap.listingitem Bob",
      "end abar daap.browseartistlisting",
      "str zzzz zzzz plain text",
      "start yyyy yyyy",
      "str asal daap.songalbum Nested",
      "end yyyy yyyy",
      "u32 xxxx xxxx 511",
  };
  EXPECT_EQ(t.lines, expected);

  // The same bytes again, now through the collector.
  dmap_metadata kept;
  EXPECT_EQ(dmap_collect_metadata(fixture.data(), fixture.size(), kept), 0);
  EXPECT_EQ(kept.album, "Nested");  // the last album in the tree wins
  EXPECT_EQ(kept.artist, "John Coltrane");
  EXPECT_EQ(kept.title, "Moment\u2019s Notice");
}

// Each case gives an input, the expected result and the number of lines recorded. Whole elements
// before a fault still count, hence the leading song in several cases.
TEST(DmapParser, MalformedInputs) {
  const bytes song = el("asal", "A");
  struct {
    const char* what;
    bytes data;
    int result;
    size_t reported;
  } cases[] = {
      {"empty input", "", 0, 0},
      {"empty element", el("minm", ""), 0, 1},
      {"length past the end", song + el("asar", "Bob").substr(0, 10), -1, 1},
      {"huge length", song + bytes("asar\xFF\xFF\xFF\xFF", 8), -1, 1},
      {"three stray bytes", song + "abc", -1, 1},
      {"fault inside a container", el("mlit", song + "xyz"), -1, 2},
      {"sign-extended 2-byte value", el("asrv", bytes("\xFF\xFE", 2)), 0, 1},
      {"short version is skipped", el("apro", bytes("\0\3", 2)), 0, 0},
      {"unknown binary of odd size", el("qqqq", bytes("\x01\x02\x03", 3)), 0, 1},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each case, so the count belongs to that case alone.
    trace t;
    EXPECT_EQ(t.parse(c.data), c.result) << c.what;
    EXPECT_EQ(t.lines.size(), c.reported) << c.what;
  }
  // The loop counts reports; these two look at the text of one.
  trace t;
  t.parse(el("asrv", bytes("\xFF\xFE", 2)));
  EXPECT_EQ(t.lines.at(0), "s32 asrv daap.songrelativevolume -2");
  t.lines.clear();
  t.parse(el("qqqq", bytes("\x01\x02\x03", 3)));
  EXPECT_EQ(t.lines.at(0), "data qqqq qqqq 3");

  // A table of null callbacks is valid, unlike a null table.
  const dmap_callbacks none{};
  EXPECT_EQ(dmap_parse(nullptr, song.data(), song.size()), -1);
  EXPECT_EQ(dmap_parse(&none, nullptr, 0), -1);
  EXPECT_EQ(dmap_parse(&none, song.data(), song.size()), 0);  // no callbacks: nothing reported
}

TEST(DmapParser, NestingIsCapped) {
  // Wraps one song in the given number of containers, from the inside out.
  auto nest = [](int levels) {
    bytes data = el("asal", "deep");
    for (int i = 0; i < levels; ++i) data = el("mcon", data);
    return data;
  };
  trace ok, refused;
  EXPECT_EQ(ok.parse(nest(dmap_max_depth)), 0);
  // With 32 levels there are 32 start lines, 32 end lines and the song, 65 in all.
  EXPECT_EQ(ok.lines.size(), 2u * dmap_max_depth + 1);
  EXPECT_EQ(refused.parse(nest(dmap_max_depth + 1)), -1);
}

TEST(DmapMetadata, KeepsTheThreeTextsAndIgnoresEmptyOnes) {
  // Filled beforehand to show that collecting does not clear the texts first: the empty artist
  // leaves "old artist" in place.
  dmap_metadata kept{"old album", "old artist", "old title"};
  const bytes body = el("mlit", el("asal", "Album") + el("asar", "") +
                                    el("minm", bytes("T\0itle", 6)) + el("ascp", "Comp"));
  EXPECT_EQ(dmap_collect_metadata(body.data(), body.size(), kept), 0);
  EXPECT_EQ(kept.album, "Album");
  EXPECT_EQ(kept.artist, "old artist");
  EXPECT_EQ(kept.title, bytes("T\0itle", 6));  // copied by length, not up to a zero byte

  // Called directly, to show that the name decides without regard to case and that the code is
  // ignored.
  keep_metadata(&kept, "xxxx", "DAAP.SONGARTIST", "Case", 4);
  EXPECT_EQ(kept.artist, "Case");
}

// Walks the whole table and looks up each entry by its own code. A new code changes the total and
// the count of its type, so both must be adjusted with the table.
TEST(DmapContentCodes, TableIsSortedAndEveryCodeIsFound) {
  size_t count = 0;
  const dmap_content_code* table = dmap_content_table(&count);
  ASSERT_EQ(count, 250u);
  std::map<int, int> per_type;
  for (size_t i = 0; i < count; ++i) {
    const auto* code = reinterpret_cast<const unsigned char*>(table[i].code);
    if (i > 0) {
      // Strictly less, so a duplicate fails as well as a wrong order. memcmp compares unsigned
      // bytes, the order the binary search relies on.
      EXPECT_LT(memcmp(table[i - 1].code, table[i].code, 4), 0) << table[i].code;
    }
    // The same entry by address, not just an equal one.
    EXPECT_EQ(dmap_find_content(code), &table[i]) << table[i].code;
    EXPECT_STREQ(dmap_content_name(code), table[i].name);
    ++per_type[table[i].type];
    const std::string c = table[i].code;
    // Four listings hold plain strings (3) and mlcl holds containers (7); the rest expect 0.
    const int listing = (c == "abal" || c == "abar" || c == "abcp" || c == "abgn") ? 3
                        : c == "mlcl"                                              ? 7
                                                                                   : 0;
    EXPECT_EQ(table[i].item_type, listing) << c;
  }
  // Pairs of type and count; the counts add up to the 250 entries.
  const std::map<int, int> expected = {{1, 150}, {2, 2}, {3, 44}, {4, 1},
                                       {5, 10},  {6, 6}, {7, 36}, {8, 1}};
  EXPECT_EQ(per_type, expected);

  EXPECT_STREQ(dmap_content_name(reinterpret_cast<const unsigned char*>("asal")), "daap.songalbum");
  EXPECT_STREQ(dmap_content_name(reinterpret_cast<const unsigned char*>("asar")),
               "daap.songartist");
  EXPECT_STREQ(dmap_content_name(reinterpret_cast<const unsigned char*>("minm")), "dmap.itemname");
  // The literal is split because "\x8Dc" would take the c as another hex digit.
  EXPECT_STREQ(dmap_content_name(reinterpret_cast<const unsigned char*>("f\x8D"
                                                                        "ch")),
               "dmap.haschildcontainers");
  for (const char* absent : {"aaaa", "zzzz", "asam", "\xFF\xFF\xFF\xFF", "ABCD"})
    EXPECT_EQ(dmap_content_name(reinterpret_cast<const unsigned char*>(absent)), nullptr) << absent;
  EXPECT_EQ(dmap_version_number(), 1002000u);
  EXPECT_STREQ(dmap_version_text(), "1.2.0");
}

}  // namespace
