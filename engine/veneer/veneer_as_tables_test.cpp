// The AS facades' tables: every operation refuses a null handle, every forwarder row agrees with
// its facade operation, and every relay of the map reaches its observer operation (and answers
// 0 without an observer).

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <span>
#include <tuple>

#include "engine/veneer/as_engine.h"
#include "engine/veneer/as_forwarder_tables.h"
#include "engine/veneer/as_relay_map.h"
#include "engine/veneer/as_units.h"
#include "engine/veneer/testing/as_facade_ops.h"
#include "engine/veneer/testing/recording_observers.h"
#include "engine/veneer/testing/veneer_test_content.h"

namespace Veneer {
namespace {

using test::FacadeOp;

// Ties one facade pointer to the two tables that describe it. The pointer loses its type in
// `object`, so a table from another facade would compile but call through the wrong type; name,
// object, ops and rows must be changed together.
struct Facade {
  const char* name;
  void* object;
  std::span<const FacadeOp> ops;
  std::span<const ForwarderRow> rows;
};

// Builds one AS engine over test content with no observer. `engine_` starts null, so if creation
// fails in SetUp the test body is skipped, TearDown still runs, and the destroy call gets a null
// engine that it refuses.
class ASTablesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CreateASEngineOn(&content_, nullptr, &engine_), kOk); }
  void TearDown() override { EXPECT_EQ(DestroyASEngine(engine_), kOk); }

  // Lists the facades in pairs, each general channel followed by its video counterpart. The
  // getters are called afresh on every call, so the returned pointers are only good while
  // `engine_` lives, that is, inside a test body.
  std::vector<Facade> Facades() {
    return {
        {"capture", engine_->GetASCapture(), test::kASCaptureOps, ASCaptureForwarders()},
        {"view", engine_->GetASView(), test::kASViewOps, ASViewForwarders()},
        {"send", engine_->GetASSendChannel(), test::kASSendChannelOps, ASSendForwarders()},
        {"video send", engine_->GetASVideoSendChannel(), test::kASVideoSendChannelOps,
         ASVideoSendForwarders()},
        {"receive", engine_->GetASRecvChannel(), test::kASRecvChannelOps, ASRecvForwarders()},
        {"video receive", engine_->GetASVideoRecvChannel(), test::kASVideoRecvChannelOps,
         ASVideoRecvForwarders()},
        {"parse", engine_->GetASParseChannel(), test::kASParseChannelOps, ASParseForwarders()},
        {"video parse", engine_->GetASVideoParseChannel(), test::kASVideoParseChannelOps,
         ASVideoParseForwarders()},
    };
  }

  // Must outlive the engine, which calls back into it on destroy. TearDown runs before the
  // fixture's members are destroyed, so the order holds.
  test::TestContent content_;
  ASEngine* engine_ = nullptr;
};

TEST_F(ASTablesTest, EveryOperationRefusesANullHandle) {
  // Stands in for the whole argument list of any operation: slot 0 is the handle, the rest are its
  // arguments. Each call is told to read `params` values, so an operation with more than 16
  // parameters would need a longer array.
  const Value zeros[16] = {};
  for (const Facade& f : Facades()) {
    for (size_t i = 0; i < f.ops.size(); ++i) {
      // The forwarder test below indexes `ops` by `row.op`, so a table out of order would compare
      // a row with the wrong operation.
      EXPECT_EQ(int(i), f.ops[i].op) << f.name;  // a table's position is its operation number
      // The facade object itself is real here; only the handle in slot 0 is null. The refusal must
      // therefore come from the operation's own handle check.
      EXPECT_EQ(f.ops[i].call(f.object, zeros, f.ops[i].params), kErrInvalidArg)
          << f.name << " operation " << f.ops[i].op;
    }
  }
}

// Checks each forwarder row against the operation it names. Not every operation needs a row: the
// test walks the rows, so an operation without one passes unnoticed.
TEST_F(ASTablesTest, ForwarderRowsMatchTheirOperations) {
  for (const Facade& f : Facades()) {
    std::set<int> seen;
    for (const ForwarderRow& row : f.rows) {
      // Fatal, because `row.op` is used as an index just below. A negative number would turn into
      // a huge size_t and be stopped here as well.
      ASSERT_LT(size_t(row.op), f.ops.size()) << f.name;
      // `insert` reports false in `second` when the number is already in the set, which catches
      // two rows for one operation. The set is fresh for each facade, since operation numbers
      // start again at 0 in each table.
      EXPECT_TRUE(seen.insert(row.op).second) << f.name << " row " << int(row.op) << " twice";
      // `argc` leaves out the handle while `params` counts it. A row with argc 2 must thus name an
      // operation with 3 parameters.
      EXPECT_EQ(f.ops[row.op].params, size_t(row.argc) + 1) << f.name << " " << int(row.op);
      // Holds in both directions. A row without `call` must have an `iid` and no `release`; a row
      // with `call` must have a `release`, or no `iid`, or both. A row with all three pointers
      // null fails, since the left side is true and the right side false.
      EXPECT_EQ(row.call == nullptr, row.release == nullptr && row.iid != nullptr)
          << f.name << " " << int(row.op);
      EXPECT_NE(row.target, nullptr);
    }
  }
}

// ---- relays ----

// Calls one source operation of a unit with the values 1, 2, 3...; its result, or 0 for
// sources that return nothing.
using Caller = int32_t (*)(void* unit);

// The cast back from void* is only valid if the pointer was made from exactly a U*. `Units::Of`
// keeps to that by returning the address of the concrete member; a pointer to one of its bases
// could carry a different address.
template <class U>
U* As(void* p) {
  return static_cast<U*>(p);
}

// These arguments sit at namespace scope because the callers are lambdas without captures, which
// is what lets them convert to the plain function pointer `Caller`. A local variable could not be
// used in their bodies.
const Morvia::StillImageRecord kRecord{};
const Morvia::StillPointerPosition kPosition{};
const int32_t kRect[4] = {};

// Builds one map entry, the key triple and its caller. `op` is the number within the source, not
// the observer's operation number. The last argument is the whole lambda body, so it brings its
// own return and semicolons; a void source needs an explicit `return 0;`.
#define SRC(kind, source, op, ...)                                               \
  {                                                                              \
    {UnitKind::kind, Source::source, op}, [](void* p) -> int32_t { __VA_ARGS__ } \
  }

// Maps a relay row's unit kind, source and source operation to code that fires that source. A new
// row in the relay map needs an entry here, or the relay test stops at it. Two entries with the
// same key would not be reported: std::map keeps the first.
std::map<std::tuple<UnitKind, Source, int>, Caller> Callers() {
  using CU = CVeneer_ASCapture_Unit;
  using VU = CVeneer_ASView_Unit;
  using SU = CVeneer_ASSendChannel_Unit;
  using SVU = CVeneer_ASVideoSendChannel_Unit;
  using RU = CVeneer_ASRecvChannel_Unit;
  using RVU = CVeneer_ASVideoRecvChannel_Unit;
  using PU = CVeneer_ASParseChannel_Unit;
  using PVU = CVeneer_ASVideoParseChannel_Unit;
  // Arguments mostly carry their own position, with nullptr for pointers, as in OnCursorData(1,
  // nullptr, 3). Encryption operations 0 and 1 belong to the send units, 2 and 3 to the receive
  // and parse units. The parse units have data callback 0 but no entry for 1.
  return {
    SRC(kASView, kViewObserver, 0, return As<VU>(p)->OnViewEvent(1, 2);),
        SRC(kASView, kControlSink, 0, As<VU>(p)->OnControlEvent(1, 2, 3); return 0;),
        SRC(kASView, kAnnoSink, 0, As<VU>(p)->OnAnnotation(1, 2, 3, 4); return 0;),
        SRC(kASView, kAnnoSink, 1, As<VU>(p)->OnAnnotationEvent(1, 2, 3); return 0;),
        SRC(kASVideoRecv, kChannelObserver, 0, return As<RVU>(p)->RequestRecovery(1, 2, 3, 4);),
        SRC(kASRecv, kChannelObserver, 0, return As<RU>(p)->SendRecoveryRequest(nullptr, 2);),
        SRC(kASRecv, kChannelObserver, 1, return As<RU>(p)->OnFrameTime(1, 2);),
        SRC(kASVideoRecv, kChannelObserver, 1, return As<RVU>(p)->OnFrameTime(1);),
        SRC(kASRecv, kChannelObserver, 2, return As<RU>(p)->OnDumpName(nullptr, 2);),
        SRC(kASVideoRecv, kChannelObserver, 2, return As<RVU>(p)->OnDumpName(nullptr, 2);),
        SRC(kASVideoRecv, kChannelObserver, 3, return As<RVU>(p)->OnDelayLevel(1);),
        SRC(kASVideoParse, kChannelObserver, 0, return As<PVU>(p)->RequestRecovery(1, 2, 3, 4);),
        SRC(kASParse, kChannelObserver, 0, return As<PU>(p)->SendRecoveryRequest(nullptr, 2);),
        SRC(kASVideoParse, kChannelObserver, 1, return As<PVU>(p)->OnFrameTime(1);),
        SRC(kASSend, kChannelObserver, 0, return As<SU>(p)->OnCursorData(1, nullptr, 3);),
        SRC(kASVideoSend, kChannelObserver, 0, return As<SVU>(p)->OnCursorData(1, nullptr, 3);),
        SRC(kASSend, kChannelObserver, 1, return As<SU>(p)->OnTrace(nullptr, 2);),
        SRC(kASVideoSend, kChannelObserver, 1, return As<SVU>(p)->OnTrace(nullptr, 2);),
        SRC(kASSend, kEncryptionFilter, 0,
            return As<SU>(p)->GetEncryptedSize(nullptr, nullptr, 3, nullptr);),
        SRC(kASVideoSend, kEncryptionFilter, 0,
            return As<SVU>(p)->GetEncryptedSize(nullptr, nullptr, 3, nullptr);),
        SRC(kASSend, kEncryptionFilter, 1,
            return As<SU>(p)->Encrypt(nullptr, nullptr, 3, nullptr, nullptr);),
        SRC(kASVideoSend, kEncryptionFilter, 1,
            return As<SVU>(p)->Encrypt(nullptr, nullptr, 3, nullptr, nullptr);),
        SRC(kASRecv, kEncryptionFilter, 2,
            return As<RU>(p)->GetDecompressedSize(1, nullptr, 3, nullptr);),
        SRC(kASVideoRecv, kEncryptionFilter, 2,
            return As<RVU>(p)->GetDecompressedSize(1, nullptr, 3, nullptr);),
        SRC(kASRecv, kEncryptionFilter, 3,
            return As<RU>(p)->Decompress(1, nullptr, 3, nullptr, nullptr);),
        SRC(kASVideoRecv, kEncryptionFilter, 3,
            return As<RVU>(p)->Decompress(1, nullptr, 3, nullptr, nullptr);),
        SRC(kASParse, kEncryptionFilter, 2,
            return As<PU>(p)->GetDecompressedSize(1, nullptr, 3, nullptr);),
        SRC(kASVideoParse, kEncryptionFilter, 2,
            return As<PVU>(p)->GetDecompressedSize(1, nullptr, 3, nullptr);),
        SRC(kASParse, kEncryptionFilter, 3,
            return As<PU>(p)->Decompress(1, nullptr, 3, nullptr, nullptr);),
        SRC(kASVideoParse, kEncryptionFilter, 3,
            return As<PVU>(p)->Decompress(1, nullptr, 3, nullptr, nullptr);),
        SRC(kASCapture, kCapturerObserver, 0, As<CU>(p)->OnControlReady(true); return 0;),
        SRC(kASCapture, kCapturerObserver, 1, As<CU>(p)->OnEvent251(1); return 0;),
        SRC(kASCapture, kCapturerObserver, 2, As<CU>(p)->OnEvent253(1); return 0;),
        SRC(kASCapture, kCapturerObserver, 3, As<CU>(p)->OnEvent254(1); return 0;),
        SRC(kASCapture, kCapturerObserver, 4, As<CU>(p)->OnEvent256(); return 0;),
        SRC(kASCapture, kCapturerObserver, 5, As<CU>(p)->OnArea(1, 2, 3, 4, 5, 6); return 0;),
        SRC(kASCapture, kCapturerObserver, 6, As<CU>(p)->OnEvent259(1, 2); return 0;),
        SRC(kASCapture, kCapturerObserver, 7, As<CU>(p)->OnValues(1, 2); return 0;),
        SRC(kASCapture, kAnnoSink, 0, As<CU>(p)->OnAnnotation(1, 2, 3, 4); return 0;),
        SRC(kASCapture, kAnnoSink, 1, As<CU>(p)->OnAnnotationEvent(1, 2, 3); return 0;),
        SRC(kASCapture, kControlPlayerSink, 0, As<CU>(p)->OnControl(1, 2); return 0;),
        SRC(kASCapture, kMirrorServerSink, 0, As<CU>(p)->OnMirror0(); return 0;),
        SRC(kASCapture, kMirrorServerSink, 1, As<CU>(p)->OnMirrorNames(nullptr, 2, nullptr, 4);
            return 0;),
        SRC(kASCapture, kMirrorServerSink, 2, As<CU>(p)->OnMirror2(nullptr, 2); return 0;),
        SRC(kASCapture, kMirrorServerSink, 3, As<CU>(p)->OnMirror3(1); return 0;),
        SRC(kASCapture, kMirrorServerSink, 4, As<CU>(p)->OnMirror4(1, 2); return 0;),
        SRC(kASCapture, kMirrorServerSink, 5, As<CU>(p)->OnMirror5(); return 0;),
        SRC(kASCapture, kMirrorServerSink, 6, As<CU>(p)->OnMirror6(); return 0;),
        SRC(kASSend, kBitstreamObserver, 0,
            return As<SU>(p)->OnBitstream(nullptr, 2, 3, 4, 5, 6, 7, nullptr);),
        SRC(kASVideoSend, kBitstreamObserver, 0,
            return As<SVU>(p)->OnBitstream(nullptr, 2, 3, 4, 5, 6, 7, nullptr);),
        SRC(kASRecv, kBitstreamObserver, 0, As<RU>(p)->OnFrame(nullptr, 2, 3, 4, 5, 6, nullptr);
            return 0;),
        SRC(kASVideoRecv, kBitstreamObserver, 0,
            As<RVU>(p)->OnFrame(nullptr, 2, 3, 4, 5, 6, nullptr);
            return 0;),
        SRC(kASParse, kBitstreamObserver, 0, As<PU>(p)->OnFrame(nullptr, 2, 3, 4, 5, 6, nullptr);
            return 0;),
        SRC(kASVideoParse, kBitstreamObserver, 0,
            As<PVU>(p)->OnFrame(nullptr, 2, 3, 4, 5, 6, nullptr);
            return 0;),
        SRC(kASCapture, kDataCallback, 0, As<CU>(p)->OnCursor(1, nullptr, 3, nullptr, kRect, 6);
            return 0;),
        SRC(kASCapture, kDataCallback, 1,
            As<CU>(p)->OnData(1, nullptr, 3, nullptr, nullptr, nullptr, 7, nullptr, 9);
            return 0;),
        SRC(kASRecv, kDataCallback, 0, As<RU>(p)->OnCursor(1, nullptr, 3, nullptr, kRect, 6);
            return 0;),
        SRC(kASRecv, kDataCallback, 1,
            As<RU>(p)->OnData(1, nullptr, 3, nullptr, nullptr, nullptr, 7, nullptr, 9);
            return 0;),
        SRC(kASVideoRecv, kDataCallback, 0, As<RVU>(p)->OnCursor(1, nullptr, 3, nullptr, kRect, 6);
            return 0;),
        SRC(kASVideoRecv, kDataCallback, 1,
            As<RVU>(p)->OnData(1, nullptr, 3, nullptr, nullptr, nullptr, 7, nullptr, 9);
            return 0;),
        SRC(kASParse, kDataCallback, 0, As<PU>(p)->OnCursor(1, nullptr, 3, nullptr, kRect, 6);
            return 0;),
        SRC(kASVideoParse, kDataCallback, 0, As<PVU>(p)->OnCursor(1, nullptr, 3, nullptr, kRect, 6);
            return 0;),
        SRC(kASRecv, kLiteRender, 0, As<RU>(p)->OnPictureImage(kRecord, 2, 3, 4); return 0;),
        SRC(kASRecv, kLiteRender, 1, As<RU>(p)->OnPointerImage(nullptr, 2, 3, 4, kPosition);
            return 0;),
        SRC(kASRecv, kLiteRender, 2, As<RU>(p)->OnPointerMoved(kPosition); return 0;),
        SRC(kASVideoRecv, kLiteRender, 0, As<RVU>(p)->OnPictureImage(kRecord, 2, 3, 4); return 0;),
        SRC(kASVideoRecv, kLiteRender, 1, As<RVU>(p)->OnPointerImage(nullptr, 2, 3, 4, kPosition);
            return 0;),
        SRC(kASVideoRecv, kLiteRender, 2, As<RVU>(p)->OnPointerMoved(kPosition); return 0;),
  };
}
#undef SRC

// One unit of each kind over one shared record, with channel id 77 where the unit has one.
struct Units {
  // All units get the same record, so changing its observer once changes it for all of them. The
  // record must be alive before this object is built.
  explicit Units(CVeneer_ASSharedData* s)
      : capture(s),
        view(s),
        send(s),
        video_send(s),
        recv(s),
        video_recv(s),
        parse(s),
        video_parse(s) {
    // Capture and view are left out because they are known to the observer by their address, not
    // by a channel id; see `Prefix`.
    send.channel_id = video_send.channel_id = recv.channel_id = video_recv.channel_id =
        parse.channel_id = video_parse.channel_id = 77;
  }
  // Returns the address with the exact type that `As` expects for this kind. kEngine has no unit
  // here and falls to the null default, so callers must skip it first.
  void* Of(UnitKind k) {
    switch (k) {
      case UnitKind::kASCapture:
        return &capture;
      case UnitKind::kASView:
        return &view;
      case UnitKind::kASSend:
        return &send;
      case UnitKind::kASVideoSend:
        return &video_send;
      case UnitKind::kASRecv:
        return &recv;
      case UnitKind::kASVideoRecv:
        return &video_recv;
      case UnitKind::kASParse:
        return &parse;
      case UnitKind::kASVideoParse:
        return &video_parse;
      default:
        return nullptr;
    }
  }
  // The first value the observer should receive, which tells it who is calling: the unit's own
  // address for capture and view, the channel id 77 for the rest.
  Value Prefix(UnitKind k) {
    return k == UnitKind::kASCapture || k == UnitKind::kASView ? PtrValue(Of(k)) : 77;
  }
  CVeneer_ASCapture_Unit capture;
  CVeneer_ASView_Unit view;
  CVeneer_ASSendChannel_Unit send;
  CVeneer_ASVideoSendChannel_Unit video_send;
  CVeneer_ASRecvChannel_Unit recv;
  CVeneer_ASVideoRecvChannel_Unit video_recv;
  CVeneer_ASParseChannel_Unit parse;
  CVeneer_ASVideoParseChannel_Unit video_parse;
};

// Runs every relay row twice, once with an observer and once without. The first run proves that
// the call arrives with the right prefix and number of values, the second that nothing is sent and
// the answer is 0.
TEST(ASRelayMapTest, EveryRowReachesItsObserverOperationAndNothingWithoutOne) {
  auto callers = Callers();
  test::RecordingASEngineObserver observer;
  // A non-zero answer, so a result passed back from the observer can be told from the 0 that void
  // sources give.
  observer.result = 5;
  // Declared before `units`, so it is destroyed after the units that were given its address.
  CVeneer_ASSharedData shared;
  shared.observer = &observer;
  Units units(&shared);
  std::set<int> ops;
  for (const RelayRow& row : kASRelays) {
    // Recorded before the engine rows are skipped, so that they count towards the total checked at
    // the end.
    ops.insert(row.op);
    const bool plain = row.unit == UnitKind::kEngine;
    // A unit's relay puts its prefix in front of the arguments, the engine's does not. With argc 3
    // the observer operation takes 4 parameters for a unit and 3 for the engine.
    EXPECT_EQ(row.observer_params, row.argc + (plain ? 0 : 1)) << int(row.op);
    if (plain) continue;  // the engine's transport: the engine test
    auto it = callers.find({row.unit, row.source, row.source_op});
    // Fatal, since the end iterator must not be dereferenced below. It also ends the test, so
    // later rows go unchecked until the entry is added.
    ASSERT_NE(it, callers.end()) << "no source for observer operation " << int(row.op);
    void* unit = units.Of(row.unit);

    // Drops the calls of earlier rows; otherwise an old call to the same operation could pass for
    // this one.
    observer.Clear();
    const int32_t r = it->second(unit);
    // Both answers are accepted, as the row does not say whether its source returns a value. This
    // check alone does not show that the observer's answer is passed back.
    EXPECT_TRUE(r == 5 || r == 0) << int(row.op);
    // Filters by operation because one source call may reach several, as a pointer image does with
    // 57 and 58.
    auto calls = observer.CallsOf(row.op);
    ASSERT_FALSE(calls.empty()) << "observer operation " << int(row.op) << " not reached";
    EXPECT_EQ(calls.back().values.size(), size_t(row.argc) + 1) << int(row.op);
    EXPECT_EQ(calls.back().values[0], units.Prefix(row.unit)) << int(row.op);

    // Only the shared pointer is cleared; the recorder lives on and would show any call still made
    // through a pointer kept elsewhere. Units must therefore read the observer from the record at
    // each call.
    shared.observer = nullptr;
    observer.Clear();
    EXPECT_EQ(it->second(unit), 0) << int(row.op);
    EXPECT_TRUE(observer.Calls().empty());
    // Put back for the next row, whose first half needs it.
    shared.observer = &observer;
  }
  // A set, so rows that relay to the same operation count once. The number has to change together
  // with the observer's operations.
  EXPECT_EQ(ops.size(), 60u);  // every operation of the observer has a source
}

// One pointer image becomes two observer calls: 57 with the image and its numbers, then 58 with
// the position. Both carry the channel id first, here 9, and the order is part of the check.
TEST(ASRelayMapTest, LiteRenderPointerImageSplitsAcrossTwoOperations) {
  test::RecordingASEngineObserver observer;
  CVeneer_ASSharedData shared;
  shared.observer = &observer;
  CVeneer_ASVideoRecvChannel_Unit unit(&shared);
  unit.channel_id = 9;
  const uint8_t png[4] = {};
  const Morvia::StillPointerPosition where{};
  unit.OnPointerImage(png, 4, 16, 8, where);
  ASSERT_EQ(observer.Calls().size(), 2u);
  EXPECT_EQ(observer.Calls()[0].op, 57);
  EXPECT_EQ(observer.Calls()[0].values, (std::vector<Value>{9, PtrValue(png), 4, 16, 8}));
  EXPECT_EQ(observer.Calls()[1].op, 58);
  // The observer gets the address of the caller's own position object, not of a copy.
  EXPECT_EQ(observer.Calls()[1].values, (std::vector<Value>{9, PtrValue(&where)}));
}

// An observer is set, so the silence comes from the parse unit itself and not from a missing
// receiver. Cursor data from the same source is still relayed, as the caller table expects.
TEST(ASRelayMapTest, ParseUnitsTakeNoPicturesFromTheirGrabbers) {
  test::RecordingASEngineObserver observer;
  CVeneer_ASSharedData shared;
  shared.observer = &observer;
  CVeneer_ASParseChannel_Unit unit(&shared);
  unit.OnData(1, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr, 0);
  EXPECT_TRUE(observer.Calls().empty());
}

}  // namespace
}  // namespace Veneer
