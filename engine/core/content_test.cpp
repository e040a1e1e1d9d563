/*
 * Checks the engine's entry object, the registry of shared resources behind it, the library
 * binders, tracing and the writing of crash attachments. The entry object and the registry are
 * process-wide, so each test gives back what it acquires and takes out the hooks it installs, or
 * later tests would start from a changed state. The live object count shows what a call created
 * and what the registry still keeps. The binder tests load the real JPEG and PNG libraries and
 * need them on the machine.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/engine_utils.h"
#include "engine/core/morvia.h"
#include "engine/core/shared_registry.h"
#include "engine/core/video_graph.h"

namespace Morvia {
namespace {

TEST(ContentTest, GetContentAndCountedStart) {
  EXPECT_EQ(GetContent(1), nullptr);
  GContent* c = GetContent(0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(GetContent(0), c);
  EXPECT_EQ(c->Uninit(), kErrFail);  // nothing started
  // Taken before the first Init, so the registry's own objects show up as a difference.
  int base = GetWdNObjectCount();
  ASSERT_EQ(c->Init(), kOk);
  // A second start, so the first Uninit below must leave the registry untouched.
  ASSERT_EQ(c->Init(), kOk);
  auto& reg = SharedResourceRegistry::Instance();
  IVideoFrameAllocator** slot = reg.AcquireFrameAllocator();
  ASSERT_NE(slot, nullptr);
  reg.ReleaseFrameAllocator(slot);
  // The allocator and the schedule of its quiet timer, kept at use count 0.
  EXPECT_EQ(GetWdNObjectCount(), base + 2);
  EXPECT_EQ(c->Uninit(), kOk);
  EXPECT_EQ(GetWdNObjectCount(), base + 2);  // one start left: the registry lives
  EXPECT_EQ(c->Uninit(), kOk);
  EXPECT_EQ(GetWdNObjectCount(), base);  // the last Uninit empties it
  EXPECT_EQ(c->Uninit(), kErrFail);
}

TEST(ContentTest, PlaceholdersAndRendererHook) {
  GContent* c = GetContent(0);
  // The placeholders get real pointers, so their error cannot come from an argument check.
  int dummy = 0;
  void* p = &dummy;
  const int32_t results[] = {
      c->Op5(p, p),
      c->Op6(p, p, p, p, p),
      c->Op7(p),
      c->Op9(p, p),
      c->Op11(p, p),
      c->Op12(p, p),
      c->Op13(p, p, p, p, p, p, p),
      c->Op14(p, p),
      c->Op16(p, p),
      c->Op17(p, p),
      c->Op18(p, p),
      c->Op19(p, p),
      c->Op20(p),
      c->Op21(p, p),
      c->Op22(p, p),
      c->Op23(p, p),
      c->Op24(p, p),
      c->Op25(p, p),
      c->Op27(p, p),
      c->Op28(p, p),
      c->Op29(p, p, p),
      c->Op30(p, p, p),
      c->Op31(p),
      c->Op32(p),
      c->Op34(p),
      c->Op35(p, p),
      c->Op36(p, p),
      c->GetHelper()->Op0(p, p, p, p, p, p),
      c->GetHelper()->Op1(p, p, p),
      c->GetHelper()->Op2(p, p, p, p, p, p, p),
  };
  for (int32_t r : results) EXPECT_EQ(r, kErrNotImpl);
  EXPECT_EQ(c->InitThreadCom(), kOk);
  EXPECT_EQ(c->Nop(), kOk);

  // Starts as a bogus non-null value; a null afterwards proves that the failing call wrote to it.
  IWdNUnknown* out = reinterpret_cast<IWdNUnknown*>(0x1);
  EXPECT_EQ(c->CreateVideoRenderer(nullptr, &out), kErrNotImpl);
  EXPECT_EQ(out, nullptr);
  // Static, because the factory is a lambda without captures and can reach only variables of
  // static storage.
  static void* seen_window = nullptr;
  SetVideoRendererFactory([](void* window, IWdNUnknown** o) -> int32_t {
    seen_window = window;
    return CreateVideoTee(o);  // any engine object stands in for a renderer here
  });
  ASSERT_EQ(c->CreateVideoRenderer(&dummy, &out), kOk);
  EXPECT_EQ(seen_window, &dummy);
  out->Release();
  // The hook is process-wide, so it is taken out again for the tests that follow.
  SetVideoRendererFactory(nullptr);
}

// Accepts every call and never yields a frame; enough for a source that is created but never fed.
class NullPlugin final : public IBeamDockVideoSourceTranscodePlugin {
 public:
  int32_t Initialize() override { return 0; }
  int32_t Reset() override { return 0; }
  int32_t Transcode(const uint8_t*, uint32_t, uint32_t, uint32_t, IVideoFrameAllocator*) override {
    return 0;
  }
  int32_t TakeFrame(IVideoFrame** out, uint32_t*) override {
    *out = nullptr;
    return 0;
  }
  int32_t ReleasePacket(const uint8_t*, uint32_t) override { return 0; }
};

// Every live object of the engine comes from the entry object.
TEST(ContentTest, CreatesEveryLiveObject) {
  GContent* c = GetContent(0);
  ASSERT_EQ(c->Init(), kOk);
  // Taken after Init and compared after Uninit: everything made in between, shared entries
  // included, has to be gone by then.
  int base = GetWdNObjectCount();
  NullPlugin plugin;
  {
    ComPtr<IWdNUnknown> tee, adaptor, converter;
    ComPtr<IBeamDockVideoSource> source;
    ComPtr<IDSSession> session;
    ASSERT_EQ(c->CreateVideoTee(tee.Receive()), kOk);
    ASSERT_EQ(c->CreateVideoDeliverAdaptor(adaptor.Receive()), kOk);
    // A given allocator: the shared one is never created.
    ComPtr<IVideoFrameAllocator> own;
    ASSERT_EQ(CreateVideoFrameAllocator(own.Receive()), kOk);
    // Taken once the tee, the adaptor and the test's own allocator exist, so the differences below
    // belong to the source and the registry.
    int before = GetWdNObjectCount();
    ASSERT_EQ(c->CreateBeamDockVideoSource(&plugin, nullptr, own.Get(), source.Receive()), kOk);
    // source, its tee and adaptor, and the shared time schedule
    EXPECT_EQ(GetWdNObjectCount(), before + 4);
    source.Reset();
    ASSERT_EQ(c->CreateBeamDockVideoSource(&plugin, nullptr, nullptr, source.Receive()), kOk);
    // Releasing the first source took its three objects away and left the schedule. The second
    // source adds three again and the shared allocator one: 1 + 3 + 1 = 5.
    EXPECT_EQ(GetWdNObjectCount(), before + 5);  // and now the shared allocator
    ASSERT_EQ(c->CreateASData2VideoFrameConverter(nullptr, nullptr, converter.Receive()), kOk);
    ASSERT_EQ(c->CreateDSSession(nullptr, session.Receive()), kOk);
    // A null transport is accepted above, but there must be somewhere to put the result.
    EXPECT_EQ(c->CreateDSSession(nullptr, nullptr), kErrInvalidArg);
    // The shared objects still exist, yet their use counts are 0, because the creating calls gave
    // their slots back before returning.
    EXPECT_EQ(SharedResourceRegistry::Instance().UseCount(SharedResourceRegistry::kFrameAllocator),
              0);
    EXPECT_EQ(SharedResourceRegistry::Instance().UseCount(SharedResourceRegistry::kTimeSchedule),
              0);
  }
  ASSERT_EQ(c->Uninit(), kOk);
  EXPECT_EQ(GetWdNObjectCount(), base);
}

TEST(RegistryTest, EntriesCountAndReload) {
  auto& reg = SharedResourceRegistry::Instance();
  ITimeSchedule** s1 = reg.AcquireTimeSchedule();
  ITimeSchedule** s2 = reg.AcquireTimeSchedule();
  ASSERT_NE(s1, nullptr);
  EXPECT_EQ(s1, s2);
  // Remembers the object inside the slot, to show later that a use count of 0 did not destroy it.
  ITimeSchedule* first = *s1;
  EXPECT_EQ(reg.UseCount(SharedResourceRegistry::kTimeSchedule), 2);
  // The registry ignores a pointer that is not this entry's slot, so the schedule's count stays at
  // 2.
  reg.ReleaseFrameAllocator(reinterpret_cast<IVideoFrameAllocator**>(s1));  // wrong entry
  EXPECT_EQ(reg.UseCount(SharedResourceRegistry::kTimeSchedule), 2);
  reg.ReleaseTimeSchedule(s1);
  reg.ReleaseTimeSchedule(s2);
  reg.ReleaseTimeSchedule(s2);  // already at 0: nothing
  EXPECT_EQ(reg.UseCount(SharedResourceRegistry::kTimeSchedule), 0);
  EXPECT_EQ(*s1, first);  // kept until ReleaseAll
  reg.ReleaseAll();
  // ReleaseAll emptied the entry but did not close it: the next acquire fills it with a new
  // object.
  ITimeSchedule** s3 = reg.AcquireTimeSchedule();
  ASSERT_NE(s3, nullptr);
  EXPECT_NE(*s3, nullptr);
  reg.ReleaseTimeSchedule(s3);
  reg.ReleaseAll();

  // Binders: a missing library gives null and counts nothing; a later acquire tries again.
  reg.SetSonameForTest(SharedResourceRegistry::kJpeg, "libdoes-not-exist.so.0");
  EXPECT_EQ(reg.AcquireTurboJpeg(), nullptr);
  EXPECT_EQ(reg.UseCount(SharedResourceRegistry::kJpeg), 0);
  // Puts a loadable name in place after the failure, which also leaves the entry usable for the
  // tests after this one.
  reg.SetSonameForTest(SharedResourceRegistry::kJpeg, "libturbojpeg.so.0");
  CLibraryBinder* jpeg = reg.AcquireTurboJpeg();
  ASSERT_NE(jpeg, nullptr);
  EXPECT_NE(jpeg->Function(2), nullptr);  // tjInitDecompress
  reg.ReleaseTurboJpeg(jpeg);
  // A library is unloaded as soon as its count reaches 0, unlike the schedule, which stays until
  // ReleaseAll. The binder object itself remains and can still be asked.
  EXPECT_FALSE(jpeg->Loaded());

  CLibraryBinder* png = reg.AcquireLibPng();
  ASSERT_NE(png, nullptr);
  reg.ReleaseTurboJpeg(png);  // another entry's pointer: nothing
  EXPECT_TRUE(png->Loaded());
  reg.ReleaseLibPng(png);
  EXPECT_FALSE(png->Loaded());
  // One release too many has no effect, and the count stays at 0.
  reg.ReleaseLibPng(png);
  EXPECT_EQ(reg.UseCount(SharedResourceRegistry::kPng), 0);

  // These three entries give null here, and callers have to be ready for that.
  EXPECT_EQ(reg.AcquireD3D11(), nullptr);
  EXPECT_EQ(reg.AcquireMediaFoundation(), nullptr);
  EXPECT_EQ(reg.AcquireWyxWrapper(), nullptr);
}

// The JPEG binder's thin calls round-trip a picture through the real library: the header
// gives back the size and sampling, the luma comes back within the codec's loss.
TEST(RegistryTest, JpegBinderRoundTrip) {
  SharedResourceRegistry& reg = SharedResourceRegistry::Instance();
  CTurboJpegBinder* jpeg = reg.AcquireTurboJpeg();
  ASSERT_NE(jpeg, nullptr);
  const int w = 64, h = 32, kSamp420 = 2;
  // With 4:2:0 sampling each chroma plane has half the width and half the height, so 64 * 32 / 4 =
  // 512 bytes. The value 128 is neutral chroma, which makes the picture grey.
  std::vector<unsigned char> y(w * h), u(w * h / 4, 128), v(w * h / 4, 128);
  for (int r = 0; r < h; ++r) {
    // A ramp from 16 up to 16 + 3 * 63 = 205, which stays within a byte and changes gently enough
    // for a small loss.
    for (int c = 0; c < w; ++c) y[r * w + c] = static_cast<unsigned char>(16 + 3 * c);
  }
  const unsigned char* planes[3] = {y.data(), u.data(), v.data()};
  const int strides[3] = {w, w / 2, w / 2};
  // BufSize gives the largest size the compressed picture can need, so the encoder has no reason
  // to allocate a buffer of its own.
  std::vector<unsigned char> out(jpeg->BufSize(w, h, kSamp420));
  ASSERT_GT(out.size(), 0u);
  unsigned char* buf = out.data();
  // Goes in as the room in the buffer and comes back as the length of the JPEG data, which the
  // decoding calls then use.
  unsigned long size = out.size();
  void* enc = jpeg->InitCompress();
  ASSERT_NE(enc, nullptr);
  ASSERT_EQ(jpeg->CompressFromYuvPlanes(enc, planes, w, strides, h, kSamp420, &buf, &size, 95), 0)
      << jpeg->GetErrorStr();
  EXPECT_EQ(buf, out.data());  // the caller's buffer is used as it stands
  EXPECT_EQ(jpeg->Destroy(enc), 0);

  void* dec = jpeg->InitDecompress();
  ASSERT_NE(dec, nullptr);
  int dw = 0, dh = 0, samp = -1;
  ASSERT_EQ(jpeg->DecompressHeader2(dec, buf, size, &dw, &dh, &samp), 0);
  EXPECT_EQ(dw, w);
  EXPECT_EQ(dh, h);
  EXPECT_EQ(samp, kSamp420);
  std::vector<unsigned char> yuv(jpeg->BufSizeYuv(w, h, kSamp420));
  // 2048 luma bytes and twice 512 chroma bytes make 3072, so the planes lie back to back without
  // row padding.
  ASSERT_EQ(yuv.size(), size_t(w * h * 3 / 2));
  ASSERT_EQ(jpeg->DecompressToYuv(dec, buf, size, yuv.data(), 0), 0);
  // The luma plane comes first in the buffer, so index i means the same pixel on both sides. JPEG
  // is lossy, hence a tolerance of 6 and no exact comparison.
  for (int i = 0; i < w * h; ++i) ASSERT_NEAR(yuv[i], y[i], 6) << i;
  EXPECT_EQ(jpeg->Destroy(dec), 0);
  reg.ReleaseTurboJpeg(jpeg);
  // Unloaded: every thin call answers an error instead of calling into nothing.
  EXPECT_EQ(jpeg->InitCompress(), nullptr);
  EXPECT_EQ(jpeg->BufSize(w, h, kSamp420), 0u);
  EXPECT_EQ(jpeg->Destroy(nullptr), -1);
}

// The PNG binder writes a picture through its thin calls into memory.
TEST(RegistryTest, PngBinderWritesPicture) {
  SharedResourceRegistry& reg = SharedResourceRegistry::Instance();
  // Static, because the callback is a plain C function pointer: its lambda cannot capture the
  // binder.
  static CLibPngBinder* png;  // the write callback reaches the binder through here
  png = reg.AcquireLibPng();
  ASSERT_NE(png, nullptr);
  std::vector<unsigned char> file;
  // libpng compares this version string with its own and gives null if the two do not fit
  // together.
  void* s = png->CreateWriteStruct("1.6.39", nullptr, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  void* info = png->CreateInfoStruct(s);
  ASSERT_NE(info, nullptr);
  // The address of file is stored as the I/O pointer, and the callback gets it back through
  // GetIoPtr to append each piece. The flush callback is empty, since memory has nothing to flush.
  png->SetWriteFn(
      s, &file,
      [](void* p, unsigned char* data, size_t n) {
        auto* to = static_cast<std::vector<unsigned char>*>(png->GetIoPtr(p));
        to->insert(to->end(), data, data + n);
      },
      [](void*) {});
  EXPECT_EQ(png->GetIoPtr(s), &file);
  png->SetIhdr(s, info, 3, 2, 8, 2 /* RGB */, 0, 0, 0);
  png->WriteInfo(s, info);
  // Three pixels of three bytes fill a row of 9, matching the width of 3 and the 8-bit RGB given
  // in the header.
  const unsigned char rows[2][9] = {{255, 0, 0, 0, 255, 0, 0, 0, 255}, {1, 2, 3, 4, 5, 6, 7, 8, 9}};
  png->WriteRow(s, rows[0]);
  png->WriteRow(s, rows[1]);
  png->WriteEnd(s, info);
  // Takes the addresses of both pointers, so it can null them as well as free what they point to.
  png->DestroyWriteStruct(&s, &info);
  EXPECT_EQ(s, nullptr);
  reg.ReleaseLibPng(png);

  const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The signature takes 8 bytes, the IHDR chunk 25 and the empty IEND chunk 12, together 45.
  // Anything above that means picture data was written too.
  ASSERT_GT(file.size(), 45u);
  EXPECT_EQ(std::memcmp(file.data(), signature, 8), 0);
  // A chunk starts with a 4-byte length, so the first type name stands at 8 + 4 = 12 and its data
  // at 16.
  EXPECT_EQ(std::string(file.begin() + 12, file.begin() + 16), "IHDR");
  const unsigned char ihdr[10] = {0, 0, 0, 3, 0, 0, 0, 2, 8, 2};  // width, height, depth, RGB
  EXPECT_EQ(std::memcmp(file.data() + 16, ihdr, 10), 0);
  // The file ends with the IEND type and a 4-byte checksum, which puts the name 8 bytes before the
  // end.
  EXPECT_EQ(std::string(file.end() - 8, file.end() - 4), "IEND");
  EXPECT_EQ(png->CreateInfoStruct(nullptr), nullptr);  // unloaded
}

TEST(RegistryTest, CodecWrapperTableAndTrace) {
  struct Case {
    int type;
    uint32_t level;
  } cases[] = {{2, 2}, {4, 4}, {16, 4}, {8, 8}, {32, 1}, {1, 1}, {0, 1}};
  for (const Case& c : cases) EXPECT_EQ(CQrtWrapper::LevelOf(c.type), c.level) << c.type;

  struct Observer : ITraceObserver {
    void OnTrace(uint32_t category, uint32_t level, const char* text, uint32_t) override {
      last_category = category;
      last_level = level;
      // Copied into a string, since the text need not outlive the call.
      last_text = text;
    }
    uint32_t last_category = 0, last_level = 0;
    std::string last_text;
  } observer;
  SetTraceObserver(&observer);
  auto& reg = SharedResourceRegistry::Instance();
  CQrtWrapper* w = reg.AcquireQrtWrapper();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->Filled());
  // The length of 11 counts the 10 characters and the closing zero. Type 16 comes out as level 4,
  // in line with the table above.
  w->Trace(16, "codec says", 11);
  EXPECT_EQ(observer.last_category, kTraceQrtCodec);
  EXPECT_EQ(observer.last_level, 4u);
  EXPECT_EQ(observer.last_text, "codec says");
  qrtIDecoder* decoder = nullptr;
  ASSERT_EQ(w->CreateDecoder(&decoder, 0), 0);
  ASSERT_NE(decoder, nullptr);
  // Destroyed while the wrapper is still held, because the release below empties the table these
  // calls go through.
  w->DestroyDecoder(decoder);
  reg.ReleaseQrtWrapper(w);
  EXPECT_FALSE(w->Filled());
  // Engine messages are formatted first and go to the same observer under their own category, with
  // no codec wrapper loaded.
  Trace(1, "engine %d", 7);
  EXPECT_EQ(observer.last_category, kTraceEngine);
  EXPECT_EQ(observer.last_text, "engine 7");
  // The observer is a local, so it has to be taken out before it goes.
  SetTraceObserver(nullptr);
}

class CrashAttachmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char templ[] = "/tmp/engine_crash_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
    // Moves the dump folder under the temporary directory, so the tests never touch the user's own
    // state folder.
    setenv("XDG_STATE_HOME", root_.c_str(), 1);
    dumps_ = root_ + "/vexo/dumps";
  }
  void TearDown() override {
    // The sink is a local of the test body and is already gone here, so the pointer to it is
    // cleared first.
    SetCrashAttachmentSink(nullptr);
    std::system(("rm -rf " + root_).c_str());
  }
  std::string root_, dumps_;
};

TEST_F(CrashAttachmentTest, NamesModesAndSink) {
  // A name has to be one plain path component. Empty names, slashes and a lone dot are refused,
  // and so are two dots in a row, even inside a name as in "x..y".
  struct Case {
    const char* name;
    int result;
  } cases[] = {
      {"channel.dump", 0}, {"", -1},  {"a/b", -1}, {"..", -1}, {"x..y", -1},
      {"/etc/passwd", -1}, {".", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WriteCrashAttachment("abc", 3, c.name, "d"), c.result) << c.name;
  }
  struct stat st;
  ASSERT_EQ(stat(dumps_.c_str(), &st), 0);
  // The folder and the files in it are open to their owner alone, 0700 and 0600, because a dump
  // can hold private data.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dumps_ + "/channel.dump").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 3);

  struct Sink : ICrashAttachmentSink {
    void AddFile(const char* path, const char* name, const char* description) override {
      files.push_back(std::string(path) + "|" + name + "|" + description);
    }
    void GenerateReport() override { ++reports; }
    std::vector<std::string> files;
    int reports = 0;
  } sink;
  // Installed only after the first file was written, so the single entry expected below is the
  // second file.
  SetCrashAttachmentSink(&sink);
  ASSERT_EQ(WriteCrashAttachment("xyz!", 4, "second.dump", "why"), 0);
  ASSERT_EQ(sink.files.size(), 1u);
  EXPECT_EQ(sink.files[0], dumps_ + "/second.dump|second.dump|why");
  // One report for the one attachment written while the sink was in place.
  EXPECT_EQ(sink.reports, 1);
}

TEST_F(CrashAttachmentTest, SymlinksAreNeverFollowed) {
  // The first write creates the dump folder, which has to exist before a link can be planted in
  // it.
  ASSERT_EQ(WriteCrashAttachment("a", 1, "first", ""), 0);
  // A link planted at the name is replaced, its target untouched.
  std::string victim = root_ + "/victim";
  { std::ofstream(victim) << "keep"; }
  ASSERT_EQ(symlink(victim.c_str(), (dumps_ + "/planted").c_str()), 0);
  ASSERT_EQ(WriteCrashAttachment("new", 3, "planted", ""), 0);
  std::ifstream in(victim);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  struct stat st;
  // lstat looks at the entry itself. stat would follow a link and report a regular file even if
  // the link were still there.
  ASSERT_EQ(lstat((dumps_ + "/planted").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // A dump folder that is a link is refused.
  std::system(("rm -rf " + dumps_).c_str());
  // The link's target is a real folder that could be written to, so the refusal can come only from
  // the link.
  ASSERT_EQ(mkdir((root_ + "/elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(symlink((root_ + "/elsewhere").c_str(), dumps_.c_str()), 0);
  EXPECT_EQ(WriteCrashAttachment("a", 1, "x", ""), -1);
}

TEST_F(CrashAttachmentTest, FolderSizeIsCapped) {
  // One such file fits under the cap, but two come to at least one byte more than it, so the
  // second write has to make room.
  std::vector<uint8_t> big(kCrashFolderCap / 2 + 1, 1);
  ASSERT_EQ(WriteCrashAttachment(big.data(), uint32_t(big.size()), "old", ""), 0);
  sleep(1);  // distinct modification times
  ASSERT_EQ(WriteCrashAttachment(big.data(), uint32_t(big.size()), "new", ""), 0);
  struct stat st;
  EXPECT_NE(stat((dumps_ + "/old").c_str(), &st), 0);  // the oldest went
  // The file just written must survive the trimming that its own arrival caused.
  EXPECT_EQ(stat((dumps_ + "/new").c_str(), &st), 0);
}

}  // namespace
}  // namespace Morvia
