/*
 * Plays the host's side in tests: each observer class turns a callback into a number and a list of
 * values and passes both to Add of the CallLog it inherits. Add runs the test's hook, stores the
 * call and returns the chosen result to the caller. A test sets result and on_call before
 * callbacks can arrive, then reads the log through Calls or CallsOf. Numbers start at 0 in each
 * class, so they mean something only together with the class: SendRtp is 4, 3 and 0 in the three
 * of them.
 */
#pragma once
// Observers for tests: each records every call (operation number and values) and answers a
// chosen result.

#include <functional>
#include <mutex>
#include <vector>

#include "engine/veneer/veneer_observers.h"

namespace Veneer::test {

// One recorded callback. The values are kept as passed, so one that was a pointer may no longer
// point to anything when the test reads it; look behind pointers in on_call instead.
struct ObservedCall {
  int op;
  std::vector<Value> values;
};

// The lock guards calls_ alone. result and on_call are read without it, so change them only while
// no other thread can be inside a callback.
class CallLog {
 public:
  // The hook runs before the call is stored: a test that finds a call in the log knows that its
  // hook has finished, while the hook itself does not yet see that call there.
  int32_t Add(int op, std::vector<Value> values) {
    // On the calling thread, while what the values point to is still valid.
    if (on_call) on_call(op, values);
    std::lock_guard<std::mutex> l(lock_);
    calls_.push_back({op, std::move(values)});
    // Read after the hook has run, so a hook can choose the answer for the very call it is
    // handling.
    return result;
  }
  // Returns a copy, which the test can walk without the lock while further callbacks arrive; calls
  // made later do not appear in it.
  std::vector<ObservedCall> Calls() {
    std::lock_guard<std::mutex> l(lock_);
    return calls_;
  }
  // Filters a copy and keeps the order of arrival: a log of 4, 5, 4 gives two entries for 4. It
  // must not take the lock itself, since Calls does and the mutex is not recursive.
  std::vector<ObservedCall> CallsOf(int op) {
    std::vector<ObservedCall> r;
    for (auto& c : Calls()) {
      if (c.op == op) r.push_back(c);
    }
    return r;
  }
  // Forgets the recorded calls only; result and on_call stay in force for the next phase of a
  // test.
  void Clear() {
    std::lock_guard<std::mutex> l(lock_);
    calls_.clear();
  }
  // One answer for all operations. To answer differently by operation, set it from on_call.
  int32_t result = 0;
  std::function<void(int op, const std::vector<Value>& values)> on_call;

 private:
  std::mutex lock_;
  // In the order in which callers obtained the lock, which for callbacks on several threads need
  // not be the order in which they began.
  std::vector<ObservedCall> calls_;
};

// Operations 0 to 59. values[i] is parameter i of the callback, so an override must list its
// parameters in order, and its number must stay unique here because CallsOf selects by nothing
// else. The engine's record does not own its observer, so this object has to outlive the engine
// that uses it.
class RecordingASEngineObserver final : public ASEngineObserver, public CallLog {
 public:
  int32_t OnViewEvent(V v0, V v1, V v2) override { return Add(0, {v0, v1, v2}); }
  int32_t OnViewControl(V v0, V v1, V v2, V v3) override { return Add(1, {v0, v1, v2, v3}); }
  int32_t OnViewAnnoEvent(V v0, V v1, V v2, V v3, V v4) override {
    return Add(2, {v0, v1, v2, v3, v4});
  }
  int32_t OnViewAnnoState(V v0, V v1, V v2, V v3) override { return Add(3, {v0, v1, v2, v3}); }
  int32_t SendRtp(V v0, V v1, V v2) override { return Add(4, {v0, v1, v2}); }
  int32_t SendRtcp(V v0, V v1, V v2, V v3, V v4) override { return Add(5, {v0, v1, v2, v3, v4}); }
  // Similar names differ in shape: this one stores five values and operation 7 only three, so
  // check the operation before indexing.
  int32_t OnASVideoRecvEvent0(V v0, V v1, V v2, V v3, V v4) override {
    return Add(6, {v0, v1, v2, v3, v4});
  }
  int32_t OnASRecvEvent0(V v0, V v1, V v2) override { return Add(7, {v0, v1, v2}); }
  int32_t OnRecvEvent1(V v0, V v1, V v2) override { return Add(8, {v0, v1, v2}); }
  int32_t OnRecvEvent2(V v0, V v1, V v2) override { return Add(9, {v0, v1, v2}); }
  int32_t OnASVideoRecvEvent3(V v0, V v1) override { return Add(10, {v0, v1}); }
  int32_t OnASVideoParseEvent0(V v0, V v1, V v2, V v3, V v4) override {
    return Add(11, {v0, v1, v2, v3, v4});
  }
  int32_t OnASParseEvent0(V v0, V v1, V v2) override { return Add(12, {v0, v1, v2}); }
  int32_t OnASVideoParseEvent1(V v0, V v1) override { return Add(13, {v0, v1}); }
  int32_t OnSendEvent0(V v0, V v1, V v2, V v3) override { return Add(14, {v0, v1, v2, v3}); }
  int32_t OnSendEvent1(V v0, V v1, V v2) override { return Add(15, {v0, v1, v2}); }
  // Operations 16 to 21 form three pairs, five values for the even number and six for the odd one.
  // Both halves of a pair return the same result unless on_call changes it in between.
  int32_t OnSendEncryptedSize(V v0, V v1, V v2, V v3, V v4) override {
    return Add(16, {v0, v1, v2, v3, v4});
  }
  int32_t OnSendEncrypt(V v0, V v1, V v2, V v3, V v4, V v5) override {
    return Add(17, {v0, v1, v2, v3, v4, v5});
  }
  int32_t OnRecvDecryptedSize(V v0, V v1, V v2, V v3, V v4) override {
    return Add(18, {v0, v1, v2, v3, v4});
  }
  int32_t OnRecvDecrypt(V v0, V v1, V v2, V v3, V v4, V v5) override {
    return Add(19, {v0, v1, v2, v3, v4, v5});
  }
  int32_t OnParseDecryptedSize(V v0, V v1, V v2, V v3, V v4) override {
    return Add(20, {v0, v1, v2, v3, v4});
  }
  int32_t OnParseDecrypt(V v0, V v1, V v2, V v3, V v4, V v5) override {
    return Add(21, {v0, v1, v2, v3, v4, v5});
  }
  int32_t OnCaptureEvent0(V v0, V v1) override { return Add(22, {v0, v1}); }
  int32_t OnCaptureEvent1(V v0, V v1) override { return Add(23, {v0, v1}); }
  int32_t OnCaptureEvent2(V v0, V v1) override { return Add(24, {v0, v1}); }
  int32_t OnCaptureEvent3(V v0, V v1) override { return Add(25, {v0, v1}); }
  int32_t OnCaptureEvent4(V v0) override { return Add(26, {v0}); }
  int32_t OnCaptureEvent5(V v0, V v1, V v2, V v3, V v4, V v5, V v6) override {
    return Add(27, {v0, v1, v2, v3, v4, v5, v6});
  }
  int32_t OnCaptureEvent6(V v0, V v1, V v2) override { return Add(28, {v0, v1, v2}); }
  int32_t OnCaptureEvent7(V v0, V v1, V v2) override { return Add(29, {v0, v1, v2}); }
  int32_t OnCaptureAnnoEvent(V v0, V v1, V v2, V v3, V v4) override {
    return Add(30, {v0, v1, v2, v3, v4});
  }
  int32_t OnCaptureAnnoState(V v0, V v1, V v2, V v3) override { return Add(31, {v0, v1, v2, v3}); }
  int32_t OnCaptureControlPlayer(V v0, V v1, V v2) override { return Add(32, {v0, v1, v2}); }
  int32_t OnMirrorServer0(V v0) override { return Add(33, {v0}); }
  int32_t OnMirrorServer1(V v0, V v1, V v2, V v3, V v4) override {
    return Add(34, {v0, v1, v2, v3, v4});
  }
  int32_t OnMirrorServer2(V v0, V v1, V v2) override { return Add(35, {v0, v1, v2}); }
  int32_t OnMirrorServer3(V v0, V v1) override { return Add(36, {v0, v1}); }
  int32_t OnMirrorServer4(V v0, V v1, V v2) override { return Add(37, {v0, v1, v2}); }
  int32_t OnMirrorServer5(V v0) override { return Add(38, {v0}); }
  int32_t OnMirrorServer6(V v0) override { return Add(39, {v0}); }
  // The two send variants, 40 and 43, store nine values; the receive and parse ones, 41, 42, 44
  // and 45, store eight, so values[8] exists for sending only.
  int32_t OnASSendBitstream(V v0, V v1, V v2, V v3, V v4, V v5, V v6, V v7, V v8) override {
    return Add(40, {v0, v1, v2, v3, v4, v5, v6, v7, v8});
  }
  int32_t OnASRecvBitstream(V v0, V v1, V v2, V v3, V v4, V v5, V v6, V v7) override {
    return Add(41, {v0, v1, v2, v3, v4, v5, v6, v7});
  }
  int32_t OnASParseBitstream(V v0, V v1, V v2, V v3, V v4, V v5, V v6, V v7) override {
    return Add(42, {v0, v1, v2, v3, v4, v5, v6, v7});
  }
  int32_t OnASVideoSendBitstream(V v0, V v1, V v2, V v3, V v4, V v5, V v6, V v7, V v8) override {
    return Add(43, {v0, v1, v2, v3, v4, v5, v6, v7, v8});
  }
  int32_t OnASVideoRecvBitstream(V v0, V v1, V v2, V v3, V v4, V v5, V v6, V v7) override {
    return Add(44, {v0, v1, v2, v3, v4, v5, v6, v7});
  }
  int32_t OnASVideoParseBitstream(V v0, V v1, V v2, V v3, V v4, V v5, V v6, V v7) override {
    return Add(45, {v0, v1, v2, v3, v4, v5, v6, v7});
  }
  int32_t OnCaptureCursor(V v0, V v1, V v2, V v3, V v4, V v5, V v6) override {
    return Add(46, {v0, v1, v2, v3, v4, v5, v6});
  }
  // Ten values, the longest list in this class, shared with operations 49 and 55.
  int32_t OnCaptureData(V v0, V v1, V v2, V v3, V v4, V v5, V v6, V v7, V v8, V v9) override {
    return Add(47, {v0, v1, v2, v3, v4, v5, v6, v7, v8, v9});
  }
  int32_t OnASRecvCursor(V v0, V v1, V v2, V v3, V v4, V v5, V v6) override {
    return Add(48, {v0, v1, v2, v3, v4, v5, v6});
  }
  int32_t OnASRecvData(V v0, V v1, V v2, V v3, V v4, V v5, V v6, V v7, V v8, V v9) override {
    return Add(49, {v0, v1, v2, v3, v4, v5, v6, v7, v8, v9});
  }
  // Operations 50 to 52 store five, five and two values, and 56 to 58 repeat that pattern for the
  // video receiver.
  int32_t OnASRecvLiteFrame(V v0, V v1, V v2, V v3, V v4) override {
    return Add(50, {v0, v1, v2, v3, v4});
  }
  int32_t OnASRecvLiteEvent(V v0, V v1, V v2, V v3, V v4) override {
    return Add(51, {v0, v1, v2, v3, v4});
  }
  int32_t OnASRecvLiteValue(V v0, V v1) override { return Add(52, {v0, v1}); }
  int32_t OnASParseCursor(V v0, V v1, V v2, V v3, V v4, V v5, V v6) override {
    return Add(53, {v0, v1, v2, v3, v4, v5, v6});
  }
  int32_t OnASVideoRecvCursor(V v0, V v1, V v2, V v3, V v4, V v5, V v6) override {
    return Add(54, {v0, v1, v2, v3, v4, v5, v6});
  }
  int32_t OnASVideoRecvData(V v0, V v1, V v2, V v3, V v4, V v5, V v6, V v7, V v8, V v9) override {
    return Add(55, {v0, v1, v2, v3, v4, v5, v6, v7, v8, v9});
  }
  int32_t OnASVideoRecvLiteFrame(V v0, V v1, V v2, V v3, V v4) override {
    return Add(56, {v0, v1, v2, v3, v4});
  }
  int32_t OnASVideoRecvLiteEvent(V v0, V v1, V v2, V v3, V v4) override {
    return Add(57, {v0, v1, v2, v3, v4});
  }
  int32_t OnASVideoRecvLiteValue(V v0, V v1) override { return Add(58, {v0, v1}); }
  int32_t OnASVideoParseCursor(V v0, V v1, V v2, V v3, V v4, V v5, V v6) override {
    return Add(59, {v0, v1, v2, v3, v4, v5, v6});
  }
};

// Operations 0 to 19, numbered apart from the class above: 16 is a bitstream callback here and an
// encrypted-size callback there.
class RecordingVideoEngineObserver final : public VideoEngineObserver, public CallLog {
 public:
  int32_t OnDeviceChange(V v0, V v1) override { return Add(0, {v0, v1}); }
  int32_t OnCaptureFrame(V v0, V v1, V v2, V v3, V v4) override {
    return Add(1, {v0, v1, v2, v3, v4});
  }
  int32_t OnCaptureDeviceState(V v0, V v1) override { return Add(2, {v0, v1}); }
  int32_t SendRtp(V v0, V v1, V v2) override { return Add(3, {v0, v1, v2}); }
  int32_t SendRtcp(V v0, V v1, V v2, V v3, V v4) override { return Add(4, {v0, v1, v2, v3, v4}); }
  int32_t OnRecvEvent0(V v0, V v1, V v2) override { return Add(5, {v0, v1, v2}); }
  int32_t OnRecvEvent1(V v0, V v1, V v2) override { return Add(6, {v0, v1, v2}); }
  int32_t OnRecvEvent2(V v0, V v1, V v2) override { return Add(7, {v0, v1, v2}); }
  int32_t OnParseEvent0(V v0, V v1, V v2) override { return Add(8, {v0, v1, v2}); }
  // Three values here, against four for the callback of the same name in the AS observer.
  int32_t OnSendEvent0(V v0, V v1, V v2) override { return Add(9, {v0, v1, v2}); }
  int32_t OnSendEncryptedSize(V v0, V v1, V v2, V v3, V v4) override {
    return Add(10, {v0, v1, v2, v3, v4});
  }
  int32_t OnSendEncrypt(V v0, V v1, V v2, V v3, V v4, V v5) override {
    return Add(11, {v0, v1, v2, v3, v4, v5});
  }
  int32_t OnRecvDecryptedSize(V v0, V v1, V v2, V v3, V v4) override {
    return Add(12, {v0, v1, v2, v3, v4});
  }
  int32_t OnRecvDecrypt(V v0, V v1, V v2, V v3, V v4, V v5) override {
    return Add(13, {v0, v1, v2, v3, v4, v5});
  }
  int32_t OnParseDecryptedSize(V v0, V v1, V v2, V v3, V v4) override {
    return Add(14, {v0, v1, v2, v3, v4});
  }
  int32_t OnParseDecrypt(V v0, V v1, V v2, V v3, V v4, V v5) override {
    return Add(15, {v0, v1, v2, v3, v4, v5});
  }
  int32_t OnSendBitstream(V v0, V v1, V v2, V v3, V v4, V v5, V v6, V v7, V v8) override {
    return Add(16, {v0, v1, v2, v3, v4, v5, v6, v7, v8});
  }
  int32_t OnRecvBitstream(V v0, V v1, V v2, V v3, V v4, V v5, V v6, V v7, V v8) override {
    return Add(17, {v0, v1, v2, v3, v4, v5, v6, v7, v8});
  }
  // Unlike the AS observer, all three bitstream callbacks, 16 to 18, store nine values.
  int32_t OnParseBitstream(V v0, V v1, V v2, V v3, V v4, V v5, V v6, V v7, V v8) override {
    return Add(18, {v0, v1, v2, v3, v4, v5, v6, v7, v8});
  }
  int32_t OnRecvFrame(V v0, V v1, V v2, V v3, V v4, V v5) override {
    return Add(19, {v0, v1, v2, v3, v4, v5});
  }
};

// Operations 0 to 5. The two transport callbacks come first here, so a test moved from another
// observer has to change its numbers.
class RecordingVideoEngine2Observer final : public VideoEngine2Observer, public CallLog {
 public:
  int32_t SendRtp(V v0, V v1, V v2) override { return Add(0, {v0, v1, v2}); }
  int32_t SendRtcp(V v0, V v1, V v2, V v3, V v4) override { return Add(1, {v0, v1, v2, v3, v4}); }
  int32_t OnRecv2Event0(V v0) override { return Add(2, {v0}); }
  int32_t OnRecv2Event1(V v0, V v1, V v2) override { return Add(3, {v0, v1, v2}); }
  int32_t OnRecv2Event2(V v0, V v1, V v2) override { return Add(4, {v0, v1, v2}); }
  // Five values, one fewer than OnRecvFrame of the first video observer stores.
  int32_t OnRecv2Frame(V v0, V v1, V v2, V v3, V v4) override {
    return Add(5, {v0, v1, v2, v3, v4});
  }
};

}  // namespace Veneer::test
