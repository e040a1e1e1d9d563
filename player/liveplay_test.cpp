// The player facade with the real engine source: outputs, the built-in picture, the photo cache,
// odd picture sizes and mirrored H.264, each frame checked against ffmpeg's own decode.
#include "player/h/liveplay.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/core/testing/ffmpeg_plugin.h"
#include "player/annexb_units.h"
#include "player/directplay.h"
#include "player/h/player_log.h"
#include "player/liveplay_internal.h"
#include "player/liveplay_test_support.h"
#include "player/test_media.h"
#include "player/video_sink.h"

namespace ns_liveplay {
namespace {

using test::frame_input;
using test::photo_push;
using test::timed_push;

template <typename T>
using com = Morvia::ComPtr<T>;

// Leaving out `count` takes the number of ids given, nulls included; passing one makes the list
// claim a count its entries do not bear out, which the range tests need. There is no bounds check
// here, so give no more ids than the list has slots.
output_list_t list_of(std::initializer_list<Morvia::IVideoInput*> ids, uint32_t adding,
                      uint32_t count = ~0u) {
  output_list_t l{};
  uint32_t n = 0;
  for (auto* id : ids) l.outputs[n++] = id;
  l.count = count == ~0u ? n : count;
  l.adding = adding;
  return l;
}

// merge_outputs only compares and stores these pointers, so a made-up address serves as an
// identity. Use it for nothing that calls through the pointer, and not with 0, which merge_outputs
// skips as an empty entry.
Morvia::IVideoInput* fake_id(uintptr_t n) { return reinterpret_cast<Morvia::IVideoInput*>(n); }

TEST(OutputList, MergeKeepsACompactSetOfAtMostSixteen) {
  output_list_t list{};
  // Counts outside 1..16 change nothing.
  auto zero = list_of({fake_id(1)}, 1, 0);
  auto seventeen = list_of({fake_id(1)}, 1, 17);
  // Both lists hold a real id in their first slot, so a list that is still empty afterwards shows
  // that the count is judged before any entry is merged.
  EXPECT_EQ(merge_outputs(&list, &zero), k_err_bad_count);
  EXPECT_EQ(merge_outputs(&list, &seventeen), k_err_bad_count);
  EXPECT_EQ(list.count, 0u);
  // An id twice keeps one entry; empty entries are skipped.
  auto twice = list_of({fake_id(1), nullptr, fake_id(1), fake_id(2)}, 1);
  // The change has a count of 4, the null among them: id 1 takes slot 0, the null is passed over,
  // the second id 1 is found present, and id 2 takes slot 1.
  ASSERT_EQ(merge_outputs(&list, &twice), 0);
  EXPECT_EQ(list.count, 2u);
  // Removing the first compacts; removing an absent id changes nothing.
  auto remove = list_of({fake_id(1), fake_id(9)}, 0);
  // Removal first nulls slot 0, then the compaction moves id 2 down from slot 1. Id 9 matches
  // nothing, and the merge still answers 0.
  ASSERT_EQ(merge_outputs(&list, &remove), 0);
  ASSERT_EQ(list.count, 1u);
  EXPECT_EQ(list.outputs[0], fake_id(2));
  // Sixteen distinct ids fill the list; the seventeenth is dropped.
  for (uintptr_t i = 10; i < 26; ++i) {
    // The list already holds id 2, so ids 10 to 24 take the 15 free slots and id 25 finds none.
    // That merge answers 0 like the others, so the loss shows only in the list itself.
    auto one = list_of({fake_id(i)}, 1);
    merge_outputs(&list, &one);
  }
  EXPECT_EQ(list.count, 16u);
  std::set<Morvia::IVideoInput*> ids(list.outputs, list.outputs + 16);
  EXPECT_TRUE(ids.count(fake_id(2)));
  EXPECT_FALSE(ids.count(fake_id(25)));
}

// Gives each test a new player, open for pictures with one recording input and with its cache in a
// scratch folder. Tests push packets through the facade, then wait for `input_` to receive the
// frames and compare their MD5s with what ffmpeg makes of the same file.
class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = dir_.file("cache");
    input_ = com<frame_input>::Adopt(frame_input::create());
    liveplay_it* p = nullptr;
    ASSERT_EQ(create_liveplay(&p), 0);
    // create_liveplay makes a liveplay_t, so the downcast holds; the tests need it for direct(),
    // outputs() and dropped(), which the class adds for them.
    player_ = static_cast<liveplay_t*>(p);
    // Must come before the open: the facade only remembers the folder here and hands it to the
    // direct player inside open(). Set later, it would not reach the direct player until the next
    // open.
    ASSERT_EQ(player_->set(k_set_cache_folder, cache_.data()), 0);
    open_video(input_.Get());
  }
  // Runs before the fixture's members are destroyed, so the player is gone before the input it
  // draws to and the folder it caches in. If SetUp failed before creating a player, the pointer is
  // null and the delete does nothing.
  void TearDown() override { destroy_liveplay(player_); }

  // With null the player opens with video disabled: the facade attaches nothing to the direct
  // player, and its own list of outputs stays as it was.
  void open_video(Morvia::IVideoInput* input) {
    open_config_t config{};
    config.kind = k_open_video;
    config.video_enabled = input != nullptr;
    config.video_input = input;
    ASSERT_EQ(player_->open(&config), 0);
  }
  std::vector<uint8_t> make_jpeg(const std::string& name, const std::string& size,
                                 const std::string& pix_fmt,
                                 const std::string& source = "testsrc2") {
    // The picture is left in the scratch folder under `name`, because oracle() later decodes that
    // same file; both calls must be given the same name.
    const std::string path = dir_.file(name);
    // testsrc2 makes even sizes only: odd ones are scaled from it.
    std::string w = size.substr(0, size.find('x')), h = size.substr(size.find('x') + 1);
    // An ASSERT cannot be used in a function that returns a value, so a failed ffmpeg run is
    // recorded here and the test goes on.
    EXPECT_TRUE(test::run("ffmpeg -nostdin -y -f lavfi -i " + source + "=size=320x240" +
                          " -vf scale=" + w + ":" + h + " -frames 1 -pix_fmt " + pix_fmt +
                          " -strict -1 " + path));
    return test::read_file(path);
  }
  // Full-range 4:2:0 pictures come as decoded; others converted to full-range 4:2:0 like ffmpeg
  // does.
  std::string oracle(const std::string& name, bool convert = false) {
    // A photo is one frame, so only the first MD5 counts. When ffmpeg yields none the answer is an
    // empty string rather than an index into an empty list.
    auto m = test::ffmpeg_frame_md5("-i " + dir_.file(name) +
                                    (convert ? " -pix_fmt yuvj420p" : " -autoscale 0"));
    return m.empty() ? "" : m[0];
  }
  // `n` is the total since SetUp, not the number of new frames, so callers pass a running count.
  // More frames than `n` also satisfy it; where an extra one would be wrong, the test checks
  // count() as well.
  bool wait_frames(size_t n) {
    return test::wait_for([&] { return input_->count() >= n; }, 5000);
  }
  // Null after close(), and a different object after the next open, so fetch it anew each time
  // instead of keeping the pointer.
  directplay_t* direct() { return player_->direct(); }

  test::scratch_dir dir_;
  std::string cache_;
  com<frame_input> input_;
  liveplay_t* player_ = nullptr;
};

TEST_F(PlayerTest, PlayRequestShowsTheBuiltInPictureAndAnswersUnsupported) {
  packet_t play{};
  play.payload_type = k_payload_play_note;
  const char url[] = "http://127.0.0.1/x.mp4";
  play.data = reinterpret_cast<const uint8_t*>(url);
  play.length = sizeof url - 1;
  EXPECT_EQ(player_->push(&play), k_err_no_stream);
  ASSERT_TRUE(wait_frames(1));
  // The first frame has been waited for, so this request must produce a second one. Equal MD5s
  // below then show the same picture drawn twice, though each push answers with an error.
  EXPECT_EQ(player_->push(&play), k_err_no_stream);
  ASSERT_TRUE(wait_frames(2));
  const auto f = input_->frames();
  EXPECT_EQ(f[0].rect.width, 640u);
  EXPECT_EQ(f[0].rect.height, 360u);
  EXPECT_EQ(f[0].md5, f[1].md5);
  // Nothing of a URL player exists.
  double fraction = 0.5;
  EXPECT_EQ(player_->control(k_control_seek, &fraction), k_err_no_stream);
  EXPECT_EQ(player_->control(k_control_pause, nullptr), k_err_no_stream);
  EXPECT_EQ(player_->query(k_query_duration, nullptr), k_err_null_out);
  // query() answers 0 for a non-null pointer but writes nothing through it; the odd starting value
  // makes a write visible.
  int32_t duration = 77;
  EXPECT_EQ(player_->query(k_query_duration, &duration), 0);
  EXPECT_EQ(duration, 77);
  // Other unknown types need a direct player and a decoder.
  packet_t odd{};
  odd.payload_type = 0;
  // The direct player is open, so the facade passes the packet on and this refusal is the direct
  // player's own.
  EXPECT_EQ(player_->push(&odd), k_err_no_stream);
}

TEST_F(PlayerTest, FirstPushAfterCloseAndOpenReannouncesEveryOutput) {
  auto second = com<frame_input>::Adopt(frame_input::create());
  // `adding` is deliberately the opposite of the request: the facade sets it from the kind of
  // call, so what the caller left there does not matter. The removal below does the same with 1.
  auto add = list_of({second.Get()}, 0);
  ASSERT_EQ(player_->set(k_set_add_outputs, &add), 0);
  EXPECT_EQ(add.adding, 1u);
  EXPECT_EQ(direct()->video_sink()->output_count(), 2u);
  ASSERT_EQ(player_->close(), 0);
  open_video(nullptr);
  // Closing destroyed the direct player and its sink, while the facade kept both outputs in its
  // own list. The new sink is empty because this open attached no input.
  EXPECT_EQ(direct()->video_sink()->output_count(), 0u);
  const std::string key = "k";
  auto jpeg = make_jpeg("a.jpg", "64x48", "yuvj420p");
  photo_push show(key, k_asset_show, &jpeg);
  // close() set the facade's current type to 0, so this push first sends the whole kept list to
  // the new sink and then the photo. That is how both inputs get the frame although neither was
  // added again.
  ASSERT_EQ(player_->push(&show.packet), 0);
  EXPECT_EQ(direct()->video_sink()->output_count(), 2u);
  ASSERT_TRUE(wait_frames(1));
  ASSERT_TRUE(test::wait_for([&] { return second->count() == 1; }, 5000));
  // Removal reaches the sink and the facade's list.
  auto remove = list_of({second.Get()}, 1);
  ASSERT_EQ(player_->set(k_set_remove_outputs, &remove), 0);
  EXPECT_EQ(remove.adding, 0u);
  EXPECT_EQ(player_->outputs().count, 1u);
  EXPECT_EQ(direct()->video_sink()->output_count(), 1u);
}

TEST_F(PlayerTest, PhotoCacheStoresShowsEvictsAndEmpties) {
  auto first = make_jpeg("a.jpg", "96x64", "yuvj420p");
  auto other = make_jpeg("b.jpg", "96x64", "yuvj420p", "rgbtestsrc");
  const std::string key = "asset-1";
  photo_push cache_only(key, k_asset_cache, &first);
  ASSERT_EQ(player_->push(&cache_only.packet), 0);
  const std::string path = direct()->photo_path(key);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(cache_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(path.find(key), std::string::npos) << "named by a hash, never the key";
  const uint32_t stored = direct()->stamp(key);

  photo_push display_cached(key, k_asset_show, nullptr);
  // Without bytes of its own, the push has to take the picture from the cache. Showing it also
  // renews its stamp, and eviction goes by how recently a key was used.
  ASSERT_EQ(player_->push(&display_cached.packet), 0);
  ASSERT_TRUE(wait_frames(1));
  EXPECT_EQ(input_->frames()[0].md5, oracle("a.jpg"));
  EXPECT_GT(direct()->stamp(key), stored);
  EXPECT_EQ(input_->count(), 1u) << "the cache-only push showed nothing";

  // Stored again with other bytes: the file stays, the push shows what it carries.
  photo_push again(key, k_asset_cache_and_show, &other);
  ASSERT_EQ(player_->push(&again.packet), 0);
  ASSERT_TRUE(wait_frames(2));
  EXPECT_EQ(input_->frames()[1].md5, oracle("b.jpg"));
  EXPECT_EQ(test::read_file(path), first);

  const std::string never = "never";
  photo_push missing(never, k_asset_show, nullptr);
  EXPECT_EQ(player_->push(&missing.packet), -29);

  // Sixteen more keys: the least recently used (asset-1 was used last before them... then k0
  // is shown again) goes first.
  std::vector<std::string> keys;
  // asset-1 and k0 to k14 make sixteen keys, which the cache still holds; the next new key is the
  // first to push one out.
  for (int i = 0; i < 15; ++i) keys.push_back("k" + std::to_string(i));
  for (const auto& k : keys) {
    photo_push p(k, k_asset_cache, &first);
    ASSERT_EQ(player_->push(&p.packet), 0);
  }
  // Makes asset-1 more recent than k0 to k14, which leaves k0 the oldest. Without this, asset-1
  // would be the one evicted when k15 is stored.
  photo_push touch(key, k_asset_show, nullptr);
  ASSERT_EQ(player_->push(&touch.packet), 0);
  const std::string evicting = "k15";
  photo_push seventeenth(evicting, k_asset_cache, &first);
  ASSERT_EQ(player_->push(&seventeenth.packet), 0);
  EXPECT_FALSE(direct()->cached("k0"));
  EXPECT_EQ(access(direct()->photo_path("k0").c_str(), F_OK), -1);
  EXPECT_TRUE(direct()->cached(key));
  EXPECT_TRUE(direct()->cached(evicting));

  ASSERT_EQ(player_->close(), 0);
  // Closing removes the pictures but leaves the folder itself, or this would fail.
  DIR* d = opendir(cache_.c_str());
  ASSERT_NE(d, nullptr);
  int entries = 0;
  while (dirent* e = readdir(d)) entries += std::string(e->d_name) != "." && e->d_name[0] != '.';
  closedir(d);
  EXPECT_EQ(entries, 0);
}

// The cache keeps each owner's (each sender session's) pictures: another session asking for the
// same key finds nothing and shows nothing.
TEST_F(PlayerTest, PhotoCacheKeepsEachSessionsPicturesApart) {
  auto mine = make_jpeg("a.jpg", "96x64", "yuvj420p");
  auto theirs = make_jpeg("b.jpg", "96x64", "yuvj420p", "rgbtestsrc");
  const std::string key = "asset-1";
  photo_push stored(key, k_asset_cache, &mine);
  stored.asset.owner = 1;
  ASSERT_EQ(player_->push(&stored.packet), 0);
  photo_push asked(key, k_asset_show, nullptr);
  asked.asset.owner = 2;
  EXPECT_EQ(player_->push(&asked.packet), k_err_not_cached);
  photo_push stored_too(key, k_asset_cache, &theirs);
  stored_too.asset.owner = 2;
  ASSERT_EQ(player_->push(&stored_too.packet), 0);
  // The owner is part of what the file name is made from, so the second session's store under the
  // same key cannot overwrite the first one's file.
  EXPECT_NE(direct()->photo_path(key, 1), direct()->photo_path(key, 2));
  EXPECT_EQ(test::read_file(direct()->photo_path(key, 1)), mine);
  photo_push shown(key, k_asset_show, nullptr);
  shown.asset.owner = 1;
  ASSERT_EQ(player_->push(&shown.packet), 0);
  ASSERT_TRUE(wait_frames(1));
  EXPECT_EQ(input_->frames()[0].md5, oracle("a.jpg"));
  EXPECT_EQ(input_->count(), 1u) << "the refused request showed nothing";
}

TEST_F(PlayerTest, HostileKeysStayInsideTheFolderAndLinksAreNotFollowed) {
  auto jpeg = make_jpeg("a.jpg", "32x32", "yuvj420p");
  // A step to the parent folder, an absolute path, a name far beyond what file systems usually
  // allow, a key with a zero byte inside, and the part of that key before the zero byte.
  const std::vector<std::string> keys = {"../x", "/tmp/absolute", std::string(4096, 'k'),
                                         std::string("a\0b", 3), std::string("a")};
  for (const auto& k : keys) {
    photo_push p(k, k_asset_cache, &jpeg);
    ASSERT_EQ(player_->push(&p.packet), 0) << k.size();
    const std::string path = direct()->photo_path(k);
    EXPECT_EQ(path.rfind(cache_ + "/", 0), 0u);
    EXPECT_EQ(path.find('/', cache_.size() + 1), std::string::npos);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
  }
  // A name made from the key as a C string would stop at the zero byte and give both keys the same
  // file.
  EXPECT_NE(direct()->photo_path(std::string("a\0b", 3)), direct()->photo_path("a"));
  // "../x" taken literally from the cache folder would land here, in its parent.
  EXPECT_EQ(access(dir_.file("x").c_str(), F_OK), -1);

  // A link planted under a key's name is replaced, its target untouched.
  const std::string target = dir_.file("target");
  ASSERT_TRUE(test::write_file(target, "keep", 4));
  const std::string key = "planted";
  ASSERT_EQ(symlink(target.c_str(), direct()->photo_path(key).c_str()), 0);
  photo_push p(key, k_asset_cache, &jpeg);
  ASSERT_EQ(player_->push(&p.packet), 0);
  struct stat st;
  // lstat looks at the entry itself. stat would follow a link that was still there to its target,
  // a regular file too, and the check would pass wrongly.
  ASSERT_EQ(lstat(direct()->photo_path(key).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(test::read_file(target), std::vector<uint8_t>({'k', 'e', 'e', 'p'}));
}

TEST_F(PlayerTest, OddPicturesAreDeliveredInAlignedFrames) {
  struct row {
    const char* size;
    const char* pix_fmt;
    uint32_t stride, rows;
  };
  // Width and height are each rounded up to a multiple of 16: 321x241 becomes 336x256 and 199x99
  // becomes 208x112. The frame's rectangle keeps the true size.
  const row rows[] = {{"1279x719", "yuvj420p", 1280, 720},
                      {"321x241", "yuvj422p", 336, 256},
                      {"199x99", "yuvj444p", 208, 112}};
  size_t n = 0;
  for (const row& r : rows) {
    const std::string name = std::string(r.pix_fmt) + ".jpg";
    auto jpeg = make_jpeg(name, r.size, r.pix_fmt);
    const std::string key = name;
    photo_push p(key, k_asset_show, &jpeg);
    ASSERT_EQ(player_->push(&p.packet), 0);
    ASSERT_TRUE(wait_frames(++n));
    const auto f = input_->frames().back();
    EXPECT_EQ(f.format.width, r.stride) << r.size;
    EXPECT_EQ(f.format.height, r.rows) << r.size;
    uint32_t w = 0, h = 0;
    std::sscanf(r.size, "%ux%u", &w, &h);
    EXPECT_EQ(f.rect.width, w);
    EXPECT_EQ(f.rect.height, h);
    EXPECT_EQ(f.format.colour, Morvia::kColourFullRange) << r.size;
    // The decoder's output is planar 4:2:0, so ffmpeg must convert the 4:2:2 and 4:4:4 pictures as
    // well before the MD5s can agree.
    EXPECT_EQ(f.md5, oracle(name, std::string(r.pix_fmt) != "yuvj420p")) << r.size;
  }
}

TEST_F(PlayerTest, MirroredUnitsGiveFfmpegsFramesAcrossASizeChange) {
  const std::string a = dir_.file("a.h264"), b = dir_.file("b.h264"), clip = dir_.file("c.h264");
  // No B-frames, so frames come out in the order their units go in and none waits for a later
  // unit; the loop below relies on that when it waits after each push.
  auto make = [](const std::string& size, const std::string& out) {
    return "ffmpeg -nostdin -y -f lavfi -i testsrc2=size=" + size +
           ":rate=30 -frames 20 -pix_fmt yuv420p -c:v libx264 -bf 0 -g 10 -f h264 " + out;
  };
  ASSERT_TRUE(test::run(make("320x180", a)));
  ASSERT_TRUE(test::run(make("642x362", b)));
  ASSERT_TRUE(test::run("sh -c 'cat " + a + " " + b + " > " + clip + "'"));
  // Without this option ffmpeg would scale the frames after the size change to the first size, and
  // the second half of the MD5s would belong to other pictures.
  const auto oracle = test::ffmpeg_frame_md5("-i " + clip + " -autoscale 0");
  const auto units = Morvia::test::SplitAccessUnits(test::read_file(clip));
  ASSERT_EQ(units.size(), 40u);
  ASSERT_EQ(oracle.size(), 40u);
  for (size_t i = 0; i < units.size(); ++i) {
    timed_push p(k_payload_h264, units[i].bytes, 0, 1000 + 33 * i);
    ASSERT_EQ(player_->push(&p.packet), 0);
    // One at a time: the deliver adaptor may drop a frame that arrives while one is drawn.
    ASSERT_TRUE(wait_frames(i + 1)) << i;
  }
  EXPECT_EQ(input_->md5s(), oracle);
  EXPECT_EQ(input_->frames().back().rect.width, 642u);
  EXPECT_TRUE(has_idr_slice(units[0].bytes.data(), units[0].bytes.size()));
  EXPECT_FALSE(has_idr_slice(units[1].bytes.data(), units[1].bytes.size()));
}

// What arrives of a stream after its session closed reaches the next session's player first:
// those units come before the new stream's parameter sets and are left out, not decoded into
// errors; the stream that follows is decoded whole.
TEST_F(PlayerTest, UnitsBeforeTheStreamsParameterSetsAreLeftOut) {
  const std::string clip = dir_.file("c.h264");
  ASSERT_TRUE(
      test::run("ffmpeg -nostdin -y -f lavfi -i testsrc2=size=320x180:rate=30 -frames 10 "
                "-pix_fmt yuv420p -c:v libx264 -bf 0 -g 10 -f h264 " +
                clip));
  const auto oracle = test::ffmpeg_frame_md5("-i " + clip);
  const auto units = Morvia::test::SplitAccessUnits(test::read_file(clip));
  ASSERT_EQ(units.size(), 10u);
  EXPECT_TRUE(has_sequence_parameters(units[0].bytes.data(), units[0].bytes.size()));
  EXPECT_FALSE(has_sequence_parameters(units[1].bytes.data(), units[1].bytes.size()));
  // The sink is a plain function pointer, so its lambda can capture nothing and the lines must
  // live in statics. The mutex lets lines be logged from another thread.
  static std::mutex lock;
  static std::vector<std::string> lines;
  set_player_log_sink([](const char* line) {
    std::lock_guard<std::mutex> hold(lock);
    lines.emplace_back(line);
  });
  // The clip's only key frame is its first, so units 5 to 9 refer to frames the player has not
  // seen. Each push still answers 0: leaving a unit out is no error.
  for (size_t i = 5; i < units.size(); ++i) {
    timed_push p(k_payload_h264, units[i].bytes, 0, 1000 + 33 * i);
    EXPECT_EQ(player_->push(&p.packet), 0);
  }
  for (size_t i = 0; i < units.size(); ++i) {
    timed_push p(k_payload_h264, units[i].bytes, 0, 2000 + 33 * i);
    ASSERT_EQ(player_->push(&p.packet), 0);
    ASSERT_TRUE(wait_frames(i + 1)) << i;
  }
  set_player_log_sink(nullptr);
  // Equality also shows that the early units produced no frame, since even one more MD5 would make
  // the lists differ.
  EXPECT_EQ(input_->md5s(), oracle);
  std::lock_guard<std::mutex> hold(lock);
  for (const std::string& line : lines) EXPECT_EQ(line.find("failed"), std::string::npos) << line;
}

// Audio that nothing takes is refused, and each packet is counted and logged by its cause: a
// player open for pictures only, a payload no decoder is made for, no player open at all.
TEST_F(PlayerTest, PushesWithoutWhatTheyNeedAreRefusedAndAudioDropsCounted) {
  static std::mutex lock;
  static std::vector<std::string> lines;
  set_player_log_sink([](const char* line) {
    std::lock_guard<std::mutex> hold(lock);
    lines.emplace_back(line);
  });
  std::vector<uint8_t> bytes(8, 1);
  timed_push video(k_payload_h264, bytes, 0, 5);
  video.packet.attached = nullptr;
  EXPECT_EQ(player_->push(&video.packet), -28);
  // A video type without decoder.
  timed_push strange(258, bytes, 0, 5);
  // 258 is the kind of a decoder's output, so no decoder is made for it. It lies above 255,
  // outside the audio range of 1 to 255.
  EXPECT_EQ(player_->push(&strange.packet), k_err_no_memory);
  EXPECT_EQ(player_->dropped(audio_drop::no_decoder), 0u) << "pictures are not counted as audio";

  // Open for pictures only: no sink takes sound.
  timed_push audio(k_payload_pcm, bytes, 1, 5);
  // These refusals are counted by the open direct player, not by the facade; dropped() adds the
  // two counts.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(player_->push(&audio.packet), k_err_no_stream);
  EXPECT_EQ(player_->dropped(audio_drop::no_player), 3u);

  setenv("BEAMDOCK_AUDIO_DEVICE", "null", 1);
  open_config_t config{};
  config.kind = k_open_audio;
  config.channels = 2;
  config.sample_rate = 44100;
  ASSERT_EQ(player_->open(&config), 0);
  unsetenv("BEAMDOCK_AUDIO_DEVICE");
  timed_push unknown(200, bytes, 2, 5);
  // 200 is in the audio range but has no decoder. With an audio sink now open, the cause is the
  // decoder and no longer the player.
  for (int i = 0; i < 2; ++i) EXPECT_LT(player_->push(&unknown.packet), 0);
  EXPECT_EQ(player_->dropped(audio_drop::no_decoder), 2u);
  EXPECT_EQ(player_->push(&audio.packet), 0) << "PCM has its decoder";

  // Closed: no player takes anything.
  ASSERT_EQ(player_->close(), 0);
  EXPECT_EQ(player_->push(&audio.packet), k_err_no_stream);
  // The direct player's three drops went with it when it was closed; what remains is the one the
  // facade has just counted itself.
  EXPECT_EQ(player_->dropped(audio_drop::no_player), 1u);
  set_player_log_sink(nullptr);

  std::lock_guard<std::mutex> hold(lock);
  std::string all;
  uint64_t no_player = 0, no_decoder = 0;
  // "player: N audio packets dropped in T ms (no decoder A, no player B); M in all"
  for (const std::string& line : lines) {
    all += line;
    if (line.rfind("player: ", 0) != 0 || line.find("audio packets dropped") == std::string::npos)
      continue;
    // Each line gives the drops per cause since the line before, so they are added up over all
    // lines. A line that does not name a cause adds nothing to it.
    for (const auto& [name, sum] : {std::pair<const char*, uint64_t*>{"no player ", &no_player},
                                    {"no decoder ", &no_decoder}}) {
      const size_t at = line.find(name);
      if (at != std::string::npos)
        *sum += std::strtoull(line.c_str() + at + std::strlen(name), nullptr, 10);
    }
  }
  // Three from the direct player and one from the facade: the log keeps the drops that dropped()
  // lost at the close.
  EXPECT_EQ(no_player, 4u) << all;
  EXPECT_EQ(no_decoder, 2u) << all;
}

}  // namespace
}  // namespace ns_liveplay
