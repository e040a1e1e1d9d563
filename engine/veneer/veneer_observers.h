/*
 * Declares three sets of callbacks through which an engine reports to its host and hands it
 * packets and pictures. Each is a pure interface: the host derives a class, defines the operations
 * and gives its object to the engine, as the FFmpeg test does with Host2 and CreateVideoEngine2On.
 * Arguments cross as pointer-sized values, so the receiver casts them back to pointers or narrows
 * them to integers itself, and the compiler can't notice two that were swapped. The number after
 * an operation is its place in its own interface, counted from 0 in declaration order.
 */
#pragma once
// The host's observer interfaces. The first value of a relayed callback is the unit's handle
// (capture, view and video capture units) or the channel id the host chose (channel units);
// the transport callbacks carry no prefix. The values that follow are the engine callback's own
// arguments in their order.

#include "engine/veneer/veneer_types.h"

namespace Veneer {

using V = Value;

// The operations run from 0 to 59 in declaration order. Inserting or moving one shifts the virtual
// table slot of those after it, so a host built against the old order would be called at the wrong
// operation. Adding one at the end keeps the numbers, but since it is pure a host class can't be
// instantiated until it defines it.
struct ASEngineObserver {
  virtual int32_t OnViewEvent(V unit, V, V) = 0;                                // 0
  virtual int32_t OnViewControl(V unit, V, V, V) = 0;                           // 1
  virtual int32_t OnViewAnnoEvent(V unit, V, V, V, V) = 0;                      // 2
  virtual int32_t OnViewAnnoState(V unit, V, V, V) = 0;                         // 3
  // The packet crosses as an address in one value and its length in the next, so neither is of use
  // without the other.
  virtual int32_t SendRtp(V channel, V data, V length) = 0;                     // 4
  virtual int32_t SendRtcp(V channel, V data, V length, V flag0, V flag1) = 0;  // 5
  // Names that look alike differ in shape: this one takes four values after the id, OnASRecvEvent0
  // two and OnASVideoRecvEvent3 one. As the arguments all have one type, only their count lets the
  // compiler catch a mismatched override.
  virtual int32_t OnASVideoRecvEvent0(V id, V, V, V, V) = 0;                    // 6
  virtual int32_t OnASRecvEvent0(V id, V, V) = 0;                               // 7
  virtual int32_t OnRecvEvent1(V id, V, V) = 0;                                 // 8
  virtual int32_t OnRecvEvent2(V id, V, V) = 0;                                 // 9
  virtual int32_t OnASVideoRecvEvent3(V id, V) = 0;                             // 10
  virtual int32_t OnASVideoParseEvent0(V id, V, V, V, V) = 0;                   // 11
  virtual int32_t OnASParseEvent0(V id, V, V) = 0;                              // 12
  virtual int32_t OnASVideoParseEvent1(V id, V) = 0;                            // 13
  virtual int32_t OnSendEvent0(V id, V, V, V) = 0;                              // 14
  virtual int32_t OnSendEvent1(V id, V, V) = 0;                                 // 15
  // Here and in the receive and parse pairs below, the operation named for the size takes four
  // values after the id and its partner takes five.
  virtual int32_t OnSendEncryptedSize(V id, V, V, V, V) = 0;                    // 16
  virtual int32_t OnSendEncrypt(V id, V, V, V, V, V) = 0;                       // 17
  virtual int32_t OnRecvDecryptedSize(V id, V, V, V, V) = 0;                    // 18
  virtual int32_t OnRecvDecrypt(V id, V, V, V, V, V) = 0;                       // 19
  virtual int32_t OnParseDecryptedSize(V id, V, V, V, V) = 0;                   // 20
  virtual int32_t OnParseDecrypt(V id, V, V, V, V, V) = 0;                      // 21
  virtual int32_t OnCaptureEvent0(V unit, V) = 0;                               // 22
  virtual int32_t OnCaptureEvent1(V unit, V) = 0;                               // 23
  virtual int32_t OnCaptureEvent2(V unit, V) = 0;                               // 24
  virtual int32_t OnCaptureEvent3(V unit, V) = 0;                               // 25
  virtual int32_t OnCaptureEvent4(V unit) = 0;                                  // 26
  virtual int32_t OnCaptureEvent5(V unit, V, V, V, V, V, V) = 0;                // 27
  virtual int32_t OnCaptureEvent6(V unit, V, V) = 0;                            // 28
  virtual int32_t OnCaptureEvent7(V unit, V, V) = 0;                            // 29
  virtual int32_t OnCaptureAnnoEvent(V unit, V, V, V, V) = 0;                   // 30
  virtual int32_t OnCaptureAnnoState(V unit, V, V, V) = 0;                      // 31
  virtual int32_t OnCaptureControlPlayer(V unit, V, V) = 0;                     // 32
  virtual int32_t OnMirrorServer0(V unit) = 0;                                  // 33
  virtual int32_t OnMirrorServer1(V unit, V, V, V, V) = 0;                      // 34
  virtual int32_t OnMirrorServer2(V unit, V, V) = 0;                            // 35
  virtual int32_t OnMirrorServer3(V unit, V) = 0;                               // 36
  virtual int32_t OnMirrorServer4(V unit, V, V) = 0;                            // 37
  virtual int32_t OnMirrorServer5(V unit) = 0;                                  // 38
  virtual int32_t OnMirrorServer6(V unit) = 0;                                  // 39
  // Eight values follow the id on the send side but seven on the receive and parse sides, and
  // operations 43 to 45 split the same way. VideoEngineObserver differs: its three bitstream
  // operations carry eight each.
  virtual int32_t OnASSendBitstream(V id, V, V, V, V, V, V, V, V) = 0;          // 40
  virtual int32_t OnASRecvBitstream(V id, V, V, V, V, V, V, V) = 0;             // 41
  virtual int32_t OnASParseBitstream(V id, V, V, V, V, V, V, V) = 0;            // 42
  virtual int32_t OnASVideoSendBitstream(V id, V, V, V, V, V, V, V, V) = 0;     // 43
  virtual int32_t OnASVideoRecvBitstream(V id, V, V, V, V, V, V, V) = 0;        // 44
  virtual int32_t OnASVideoParseBitstream(V id, V, V, V, V, V, V, V) = 0;       // 45
  virtual int32_t OnCaptureCursor(V unit, V, V, V, V, V, V) = 0;                // 46
  virtual int32_t OnCaptureData(V unit, V, V, V, V, V, V, V, V, V) = 0;         // 47
  virtual int32_t OnASRecvCursor(V id, V, V, V, V, V, V) = 0;                   // 48
  virtual int32_t OnASRecvData(V id, V, V, V, V, V, V, V, V, V) = 0;            // 49
  virtual int32_t OnASRecvLiteFrame(V id, V, V, V, V) = 0;                      // 50
  virtual int32_t OnASRecvLiteEvent(V id, V, V, V, V) = 0;                      // 51
  virtual int32_t OnASRecvLiteValue(V id, V) = 0;                               // 52
  virtual int32_t OnASParseCursor(V id, V, V, V, V, V, V) = 0;                  // 53
  virtual int32_t OnASVideoRecvCursor(V id, V, V, V, V, V, V) = 0;              // 54
  virtual int32_t OnASVideoRecvData(V id, V, V, V, V, V, V, V, V, V) = 0;       // 55
  virtual int32_t OnASVideoRecvLiteFrame(V id, V, V, V, V) = 0;                 // 56
  virtual int32_t OnASVideoRecvLiteEvent(V id, V, V, V, V) = 0;                 // 57
  virtual int32_t OnASVideoRecvLiteValue(V id, V) = 0;                          // 58
  virtual int32_t OnASVideoParseCursor(V id, V, V, V, V, V, V) = 0;             // 59

 protected:
  // Protected and not virtual, so code that holds only the interface can't delete the object.
  // Whoever made the host's object ends its life, and it has to outlive the callbacks.
  ~ASEngineObserver() = default;
};

// Numbers start again at 0 and don't line up with the interface above: SendRtp is 4 there, 3 here
// and 0 in VideoEngine2Observer. Shapes differ too, as OnSendEvent0 has three values after the id
// there and two here. A class deriving from two of these interfaces overrides both with one method
// wherever name and parameters agree.
struct VideoEngineObserver {
  virtual int32_t OnDeviceChange(V, V) = 0;  // 0
  // picture, size, format record, rectangle record: always planar 4:2:0 (code 1)
  virtual int32_t OnCaptureFrame(V unit, V picture, V size, V format, V rect) = 0;  // 1
  virtual int32_t OnCaptureDeviceState(V unit, V) = 0;                              // 2
  virtual int32_t SendRtp(V channel, V data, V length) = 0;                         // 3
  virtual int32_t SendRtcp(V channel, V data, V length, V flag0, V flag1) = 0;      // 4
  virtual int32_t OnRecvEvent0(V id, V, V) = 0;                                     // 5
  virtual int32_t OnRecvEvent1(V id, V, V) = 0;                                     // 6
  virtual int32_t OnRecvEvent2(V id, V, V) = 0;                                     // 7
  virtual int32_t OnParseEvent0(V id, V, V) = 0;                                    // 8
  virtual int32_t OnSendEvent0(V id, V, V) = 0;                                     // 9
  virtual int32_t OnSendEncryptedSize(V id, V, V, V, V) = 0;                        // 10
  virtual int32_t OnSendEncrypt(V id, V, V, V, V, V) = 0;                           // 11
  virtual int32_t OnRecvDecryptedSize(V id, V, V, V, V) = 0;                        // 12
  virtual int32_t OnRecvDecrypt(V id, V, V, V, V, V) = 0;                           // 13
  virtual int32_t OnParseDecryptedSize(V id, V, V, V, V) = 0;                       // 14
  virtual int32_t OnParseDecrypt(V id, V, V, V, V, V) = 0;                          // 15
  virtual int32_t OnSendBitstream(V id, V, V, V, V, V, V, V, V) = 0;                // 16
  virtual int32_t OnRecvBitstream(V id, V, V, V, V, V, V, V, V) = 0;                // 17
  virtual int32_t OnParseBitstream(V id, V, V, V, V, V, V, V, V) = 0;               // 18
  // Rotation is the fifth and last value after the id; OnRecv2Frame has four and no rotation.
  virtual int32_t OnRecvFrame(V id, V, V, V, V, V rotation) = 0;                    // 19

 protected:
  ~VideoEngineObserver() = default;
};

struct VideoEngine2Observer {
  virtual int32_t SendRtp(V channel, V data, V length) = 0;                     // 0
  virtual int32_t SendRtcp(V channel, V data, V length, V flag0, V flag1) = 0;  // 1
  virtual int32_t OnRecv2Event0(V id) = 0;                                      // 2
  virtual int32_t OnRecv2Event1(V id, V, V) = 0;                                // 3
  virtual int32_t OnRecv2Event2(V id, V, V) = 0;                                // 4
  // The host in the FFmpeg test reads the four values as picture address, size, format record and
  // rectangle record, the same order as OnCaptureFrame. It takes a rectangle with a zero side as
  // the whole picture, and is done with the planes before it returns.
  virtual int32_t OnRecv2Frame(V id, V, V, V, V) = 0;                           // 5

 protected:
  ~VideoEngine2Observer() = default;
};

}  // namespace Veneer
