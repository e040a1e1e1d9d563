/*
 * Declares the eight abstract interfaces through which a host drives AS units. A host takes a
 * facade from the engine, calls Create for a handle, passes that handle first in every later call
 * and ends with Destroy. Units are linked from the capture and receive facades, which take a
 * second handle for the view or send unit at the other end. The number after a declaration is its
 * position among the virtual functions, so a new entry in the middle would shift all that follow
 * and break callers built against the old order.
 */
#pragma once
// The AS engine's facade interfaces. Operation 0 of each creates a unit and hands its handle
// out; operation 1 destroys it; OpN are forwarders to the unit's engine object (their values go
// unchanged, in order, to the operation the facade's forwarder table names).

#include "engine/veneer/veneer_types.h"

namespace Veneer {

// Operations on capture units, in slots 0 to 74. Slots 2 to 67 take plain values, and the last
// seven set the data callback and link the unit to send, view and video send units. OpN numbers
// belong to one facade only: Op10 here takes one value, while Op10 of ASSendChannel takes two.
struct ASCapture {
  // The result tells whether out is usable: a unit whose open failed has already been closed and
  // freed, so check for a negative code before keeping the handle. A capture unit has no channel
  // id, unlike the send, receive and parse units.
  virtual int32_t Create(Value parameter, Handle* out) = 0;                  // 0
  // All facades share the one Handle type, so the compiler cannot tell a view handle from a
  // capture handle. A handle must go back to the facade that created it, since the cast to the
  // unit's class relies on that.
  virtual int32_t Destroy(Handle unit) = 0;                                  // 1
  virtual int32_t Op2(Handle unit, Value) = 0;                               // 2
  virtual int32_t Op3(Handle unit, Value, Value, Value) = 0;                 // 3
  virtual int32_t Op4(Handle unit) = 0;                                      // 4
  virtual int32_t Op5(Handle unit) = 0;                                      // 5
  virtual int32_t Op6(Handle unit, Value) = 0;                               // 6
  virtual int32_t Op7(Handle unit) = 0;                                      // 7
  virtual int32_t Op8(Handle unit) = 0;                                      // 8
  virtual int32_t Op9(Handle unit, Value) = 0;                               // 9
  virtual int32_t Op10(Handle unit, Value) = 0;                              // 10
  virtual int32_t Op11(Handle unit, Value) = 0;                              // 11
  virtual int32_t Op12(Handle unit, Value) = 0;                              // 12
  virtual int32_t Op13(Handle unit, Value) = 0;                              // 13
  virtual int32_t Op14(Handle unit, Value, Value, Value) = 0;                // 14
  virtual int32_t Op15(Handle unit, Value, Value, Value, Value) = 0;         // 15
  // Op16 to Op19 have the same signature, so swapping two of them still compiles. Check the slot
  // number against the forwarder table when touching this run.
  virtual int32_t Op16(Handle unit, Value, Value, Value, Value, Value) = 0;  // 16
  virtual int32_t Op17(Handle unit, Value, Value, Value, Value, Value) = 0;  // 17
  virtual int32_t Op18(Handle unit, Value, Value, Value, Value, Value) = 0;  // 18
  virtual int32_t Op19(Handle unit, Value, Value, Value, Value, Value) = 0;  // 19
  virtual int32_t Op20(Handle unit) = 0;                                     // 20
  virtual int32_t Op21(Handle unit) = 0;                                     // 21
  virtual int32_t Op22(Handle unit) = 0;                                     // 22
  virtual int32_t Op23(Handle unit) = 0;                                     // 23
  virtual int32_t Op24(Handle unit, Value, Value) = 0;                       // 24
  // From here to Op45 the value counts match the 21 rows of VENEER_ANNOTER_ROWS one for one: five,
  // none, two, one, one and so on. Counting the rows from 25, OpN lines up with annotation
  // operation N - 22, so Op25 is operation 3 and Op45 is operation 23.
  virtual int32_t Op25(Handle unit, Value, Value, Value, Value, Value) = 0;  // 25
  virtual int32_t Op26(Handle unit) = 0;                                     // 26
  // Lines up with row first + 2, operation 5, one of the two rows in the macro built with
  // QueriedLoose instead of Queried.
  virtual int32_t Op27(Handle unit, Value, Value) = 0;                       // 27
  virtual int32_t Op28(Handle unit, Value) = 0;                              // 28
  virtual int32_t Op29(Handle unit, Value) = 0;                              // 29
  virtual int32_t Op30(Handle unit, Value, Value) = 0;                       // 30
  virtual int32_t Op31(Handle unit, Value, Value, Value, Value, Value) = 0;  // 31
  virtual int32_t Op32(Handle unit, Value, Value, Value, Value, Value) = 0;  // 32
  virtual int32_t Op33(Handle unit, Value, Value) = 0;                       // 33
  virtual int32_t Op34(Handle unit) = 0;                                     // 34
  virtual int32_t Op35(Handle unit) = 0;                                     // 35
  virtual int32_t Op36(Handle unit) = 0;                                     // 36
  virtual int32_t Op37(Handle unit, Value) = 0;                              // 37
  virtual int32_t Op38(Handle unit, Value) = 0;                              // 38
  // The other QueriedLoose row: 39 - 25 = 14, and row first + 14 is operation 17, Place, with four
  // values.
  virtual int32_t Op39(Handle unit, Value, Value, Value, Value) = 0;         // 39
  virtual int32_t Op40(Handle unit, Value, Value, Value, Value) = 0;         // 40
  virtual int32_t Op41(Handle unit, Value, Value, Value, Value) = 0;         // 41
  virtual int32_t Op42(Handle unit, Value, Value, Value) = 0;                // 42
  virtual int32_t Op43(Handle unit, Value, Value, Value) = 0;                // 43
  virtual int32_t Op44(Handle unit, Value) = 0;                              // 44
  virtual int32_t Op45(Handle unit, Value) = 0;                              // 45
  virtual int32_t Op46(Handle unit, Value, Value, Value, Value) = 0;         // 46
  virtual int32_t Op47(Handle unit) = 0;                                     // 47
  virtual int32_t Op48(Handle unit, Value, Value) = 0;                       // 48
  virtual int32_t Op49(Handle unit) = 0;                                     // 49
  virtual int32_t Op50(Handle unit) = 0;                                     // 50
  virtual int32_t Op51(Handle unit, Value) = 0;                              // 51
  virtual int32_t Op52(Handle unit) = 0;                                     // 52
  virtual int32_t Op53(Handle unit, Value) = 0;                              // 53
  virtual int32_t Op54(Handle unit, Value) = 0;                              // 54
  virtual int32_t Op55(Handle unit, Value) = 0;                              // 55
  virtual int32_t Op56(Handle unit, Value, Value) = 0;                       // 56
  virtual int32_t Op57(Handle unit, Value) = 0;                              // 57
  virtual int32_t Op58(Handle unit, Value) = 0;                              // 58
  virtual int32_t Op59(Handle unit, Value) = 0;                              // 59
  virtual int32_t Op60(Handle unit, Value, Value) = 0;                       // 60
  virtual int32_t Op61(Handle unit, Value) = 0;                              // 61
  virtual int32_t Op62(Handle unit, Value) = 0;                              // 62
  virtual int32_t Op63(Handle unit, Value, Value) = 0;                       // 63
  virtual int32_t Op64(Handle unit, Value) = 0;                              // 64
  virtual int32_t Op65(Handle unit, Value) = 0;                              // 65
  virtual int32_t Op66(Handle unit, Value) = 0;                              // 66
  virtual int32_t Op67(Handle unit, Value) = 0;                              // 67
  // The same call sits in slot 3 of the receive and parse facades; the send and view facades have
  // none. The on argument is a Value like any other, not a bool.
  virtual int32_t SetDataCallback(Handle unit, Value on) = 0;                // 68
  // The first handle is the capture unit and the second the unit it is linked to. Both have the
  // same type, so swapped arguments compile. The link refers to two units with separate lifetimes,
  // each ended by its own facade's Destroy.
  virtual int32_t ConnectSend(Handle unit, Handle send) = 0;                 // 69
  virtual int32_t ConnectView(Handle unit, Handle view) = 0;                 // 70
  virtual int32_t ConnectVideoSend(Handle unit, Handle send) = 0;            // 71
  // The three disconnects follow the three connects in the same order, three slots later: 69 + 3 =
  // 72, 70 + 3 = 73 and 71 + 3 = 74. Unlike the connects they take a Value as second argument,
  // where the receive facades' detach calls take the other unit's handle.
  virtual int32_t Disconnect(Handle unit, Value value) = 0;                  // 72
  virtual int32_t DisconnectView(Handle unit, Value value) = 0;              // 73
  virtual int32_t DisconnectVideoSend(Handle unit, Value value) = 0;         // 74

 protected:
  // Protected, so a host that holds an ASCapture pointer cannot delete the engine through it; the
  // engine ends by DestroyASEngine. It is declared last because compilers differ in the table
  // entries a virtual destructor takes, two in the Itanium C++ ABI and one in Microsoft's, and in
  // this place the difference moves no operation.
  virtual ~ASCapture() = default;  // 75: the engine's destructor
};

// Operations on view units, in slots 0 to 70. No call here takes a second handle: a view is linked
// from the other side, by ConnectView of ASCapture or AttachView of a receive facade, with the
// handle that Create gives out here.
struct ASView {
  virtual int32_t Create(Value parameter, Handle* out) = 0;           // 0
  virtual int32_t Destroy(Handle unit) = 0;                           // 1
  virtual int32_t Op2(Handle unit, Value, Value) = 0;                 // 2
  virtual int32_t Op3(Handle unit, Value) = 0;                        // 3
  virtual int32_t Op4(Handle unit, Value, Value) = 0;                 // 4
  virtual int32_t Op5(Handle unit) = 0;                               // 5
  virtual int32_t Op6(Handle unit) = 0;                               // 6
  virtual int32_t Op7(Handle unit) = 0;                               // 7
  virtual int32_t Op8(Handle unit) = 0;                               // 8
  virtual int32_t Op9(Handle unit, Value) = 0;                        // 9
  virtual int32_t Op10(Handle unit, Value) = 0;                       // 10
  virtual int32_t Op11(Handle unit, Value, Value, Value, Value) = 0;  // 11
  virtual int32_t Op12(Handle unit, Value, Value) = 0;                // 12
  virtual int32_t Op13(Handle unit, Value, Value) = 0;                // 13
  virtual int32_t Op14(Handle unit, Value, Value) = 0;                // 14
  virtual int32_t Op15(Handle unit, Value, Value) = 0;                // 15
  virtual int32_t Op16(Handle unit, Value, Value) = 0;                // 16
  virtual int32_t Op17(Handle unit, Value) = 0;                       // 17
  virtual int32_t Op18(Handle unit, Value) = 0;                       // 18
  virtual int32_t Op19(Handle unit, Value, Value) = 0;                // 19
  // Slots 20 to 22 form a group in which the host itself supplies pictures to a view: on, feed,
  // off. They are the named entries in the middle of the numbered run, so there is no Op20, Op21
  // or Op22 in this facade.
  virtual int32_t FeederOn(Handle unit) = 0;                          // 20
  // Size travels apart from the two sides, so the caller has to keep the three in agreement with
  // the picture. For sides up to kMaxSide, 16384, width times height is at most 268,435,456, which
  // still fits in 32 bits; a product with several bytes per pixel may not.
  virtual int32_t Feed(Handle unit, Value picture, Value size, Value width,
                       Value height) = 0;                                    // 21
  virtual int32_t FeederOff(Handle unit) = 0;                                // 22
  virtual int32_t Op23(Handle unit, Value) = 0;                              // 23
  virtual int32_t Op24(Handle unit, Value) = 0;                              // 24
  virtual int32_t Op25(Handle unit, Value, Value) = 0;                       // 25
  virtual int32_t Op26(Handle unit, Value) = 0;                              // 26
  // Op27 to Op47 repeat the value counts of the annotation rows, two slots later than in
  // ASCapture, so here OpN lines up with operation N - 24. Op27 is operation 3, and Op41 is
  // operation 17, the partner of Op39 in ASCapture.
  virtual int32_t Op27(Handle unit, Value, Value, Value, Value, Value) = 0;  // 27
  virtual int32_t Op28(Handle unit) = 0;                                     // 28
  virtual int32_t Op29(Handle unit, Value, Value) = 0;                       // 29
  virtual int32_t Op30(Handle unit, Value) = 0;                              // 30
  virtual int32_t Op31(Handle unit, Value) = 0;                              // 31
  virtual int32_t Op32(Handle unit, Value, Value) = 0;                       // 32
  virtual int32_t Op33(Handle unit, Value, Value, Value, Value, Value) = 0;  // 33
  virtual int32_t Op34(Handle unit, Value, Value, Value, Value, Value) = 0;  // 34
  virtual int32_t Op35(Handle unit, Value, Value) = 0;                       // 35
  virtual int32_t Op36(Handle unit) = 0;                                     // 36
  virtual int32_t Op37(Handle unit) = 0;                                     // 37
  virtual int32_t Op38(Handle unit) = 0;                                     // 38
  virtual int32_t Op39(Handle unit, Value) = 0;                              // 39
  virtual int32_t Op40(Handle unit, Value) = 0;                              // 40
  virtual int32_t Op41(Handle unit, Value, Value, Value, Value) = 0;         // 41
  virtual int32_t Op42(Handle unit, Value, Value, Value, Value) = 0;         // 42
  virtual int32_t Op43(Handle unit, Value, Value, Value, Value) = 0;         // 43
  virtual int32_t Op44(Handle unit, Value, Value, Value) = 0;                // 44
  virtual int32_t Op45(Handle unit, Value, Value, Value) = 0;                // 45
  virtual int32_t Op46(Handle unit, Value) = 0;                              // 46
  virtual int32_t Op47(Handle unit, Value) = 0;                              // 47
  virtual int32_t Op48(Handle unit) = 0;                                     // 48
  virtual int32_t Op49(Handle unit) = 0;                                     // 49
  virtual int32_t Op50(Handle unit, Value) = 0;                              // 50
  virtual int32_t Op51(Handle unit, Value) = 0;                              // 51
  virtual int32_t Op52(Handle unit, Value) = 0;                              // 52
  // Takes slot 53, so the numbered names jump from Op52 to Op54. The object is typed as a Value,
  // while the unit before it is a Handle.
  virtual int32_t ReleaseWithExtensionB(Handle unit, Value object) = 0;      // 53
  virtual int32_t Op54(Handle unit, Value, Value) = 0;                       // 54
  virtual int32_t Op55(Handle unit) = 0;                                     // 55
  virtual int32_t Op56(Handle unit, Value, Value, Value, Value) = 0;         // 56
  virtual int32_t Op57(Handle unit, Value, Value, Value, Value, Value) = 0;  // 57
  virtual int32_t Op58(Handle unit) = 0;                                     // 58
  virtual int32_t Op59(Handle unit, Value, Value, Value, Value) = 0;         // 59
  virtual int32_t Op60(Handle unit) = 0;                                     // 60
  virtual int32_t Op61(Handle unit) = 0;                                     // 61
  virtual int32_t Op62(Handle unit, Value, Value, Value) = 0;                // 62
  virtual int32_t Op63(Handle unit, Value, Value) = 0;                       // 63
  virtual int32_t Op64(Handle unit, Value) = 0;                              // 64
  virtual int32_t Op65(Handle unit, Value, Value, Value) = 0;                // 65
  virtual int32_t Op66(Handle unit, Value, Value) = 0;                       // 66
  virtual int32_t Op67(Handle unit, Value) = 0;                              // 67
  virtual int32_t Op68(Handle unit, Value, Value) = 0;                       // 68
  virtual int32_t Op69(Handle unit, Value) = 0;                              // 69
  virtual int32_t Op70(Handle unit) = 0;                                     // 70

 protected:
  virtual ~ASView() = default;  // 71: the engine's destructor
};

// Operations on send units, in slots 0 to 21. Send units are the targets of links: the capture
// facade connects to them and the receive facades attach to them, so no call here names a second
// unit.
struct ASSendChannel {
  // The channel id comes before the parameter, and both are Values, so swapping them compiles.
  virtual int32_t Create(Value channel_id, Value parameter, Handle* out) = 0;  // 0
  virtual int32_t Destroy(Handle unit) = 0;                                    // 1
  virtual int32_t Op2(Handle unit) = 0;                                        // 2
  virtual int32_t Op3(Handle unit) = 0;                                        // 3
  virtual int32_t Op4(Handle unit, Value) = 0;                                 // 4
  virtual int32_t Op5(Handle unit, Value) = 0;                                 // 5
  // Slot 6 in both send facades, 7 in both receive facades and 4 in both parse facades. ASCapture
  // and ASView have no such call.
  virtual int32_t SetBitstreamObserver(Handle unit, Value on) = 0;             // 6
  virtual int32_t Op7(Handle unit, Value, Value) = 0;                          // 7
  virtual int32_t Op8(Handle unit, Value, Value) = 0;                          // 8
  virtual int32_t Op9(Handle unit, Value, Value) = 0;                          // 9
  virtual int32_t Op10(Handle unit, Value, Value) = 0;                         // 10
  virtual int32_t Op11(Handle unit) = 0;                                       // 11
  virtual int32_t Op12(Handle unit, Value, Value) = 0;                         // 12
  virtual int32_t Op13(Handle unit, Value, Value) = 0;                         // 13
  virtual int32_t Op14(Handle unit, Value, Value) = 0;                         // 14
  virtual int32_t Op15(Handle unit, Value, Value, Value, Value, Value) = 0;    // 15
  virtual int32_t Op16(Handle unit, Value, Value) = 0;                         // 16
  // With eight values this is the widest call in these interfaces, and its twin in
  // ASVideoSendChannel has the same shape. As the values pass on in order, one left out or moved
  // would shift the meaning of those after it.
  virtual int32_t Op17(Handle unit, Value, Value, Value, Value, Value, Value, Value,
                       Value) = 0;               // 17
  virtual int32_t Op18(Handle unit, Value) = 0;  // 18
  virtual int32_t Op19(Handle unit, Value) = 0;  // 19
  virtual int32_t Op20(Handle unit, Value) = 0;  // 20
  virtual int32_t Op21(Handle unit, Value) = 0;  // 21

 protected:
  virtual ~ASSendChannel() = default;  // 22: the engine's destructor
};

// Operations on video send units, in slots 0 to 34. Up to slot 21 the signatures equal those of
// ASSendChannel except at three places: Op10 takes no value instead of two, Op11 four instead of
// none, and Op21 two instead of one. Code moved from one facade to the other needs a check at
// these slots, and Op22 to Op34 exist only here.
struct ASVideoSendChannel {
  virtual int32_t Create(Value channel_id, Value parameter, Handle* out) = 0;  // 0
  virtual int32_t Destroy(Handle unit) = 0;                                    // 1
  virtual int32_t Op2(Handle unit) = 0;                                        // 2
  virtual int32_t Op3(Handle unit) = 0;                                        // 3
  virtual int32_t Op4(Handle unit, Value) = 0;                                 // 4
  virtual int32_t Op5(Handle unit, Value) = 0;                                 // 5
  virtual int32_t SetBitstreamObserver(Handle unit, Value on) = 0;             // 6
  virtual int32_t Op7(Handle unit, Value, Value) = 0;                          // 7
  virtual int32_t Op8(Handle unit, Value, Value) = 0;                          // 8
  virtual int32_t Op9(Handle unit, Value, Value) = 0;                          // 9
  virtual int32_t Op10(Handle unit) = 0;                                       // 10
  virtual int32_t Op11(Handle unit, Value, Value, Value, Value) = 0;           // 11
  virtual int32_t Op12(Handle unit, Value, Value) = 0;                         // 12
  virtual int32_t Op13(Handle unit, Value, Value) = 0;                         // 13
  virtual int32_t Op14(Handle unit, Value, Value) = 0;                         // 14
  virtual int32_t Op15(Handle unit, Value, Value, Value, Value, Value) = 0;    // 15
  virtual int32_t Op16(Handle unit, Value, Value) = 0;                         // 16
  virtual int32_t Op17(Handle unit, Value, Value, Value, Value, Value, Value, Value,
                       Value) = 0;                                           // 17
  virtual int32_t Op18(Handle unit, Value) = 0;                              // 18
  virtual int32_t Op19(Handle unit, Value) = 0;                              // 19
  virtual int32_t Op20(Handle unit, Value) = 0;                              // 20
  virtual int32_t Op21(Handle unit, Value, Value) = 0;                       // 21
  virtual int32_t Op22(Handle unit, Value) = 0;                              // 22
  virtual int32_t Op23(Handle unit, Value) = 0;                              // 23
  virtual int32_t Op24(Handle unit, Value, Value) = 0;                       // 24
  // Op25 has the five-value shape of Op15, so the compiler does not notice one used for the other.
  virtual int32_t Op25(Handle unit, Value, Value, Value, Value, Value) = 0;  // 25
  virtual int32_t Op26(Handle unit, Value, Value, Value) = 0;                // 26
  virtual int32_t Op27(Handle unit, Value) = 0;                              // 27
  virtual int32_t Op28(Handle unit, Value, Value) = 0;                       // 28
  virtual int32_t Op29(Handle unit, Value) = 0;                              // 29
  virtual int32_t Op30(Handle unit, Value) = 0;                              // 30
  virtual int32_t Op31(Handle unit, Value) = 0;                              // 31
  virtual int32_t Op32(Handle unit, Value) = 0;                              // 32
  virtual int32_t Op33(Handle unit, Value) = 0;                              // 33
  virtual int32_t Op34(Handle unit, Value) = 0;                              // 34

 protected:
  virtual ~ASVideoSendChannel() = default;  // 35: the engine's destructor
};

// Operations on receive units, in slots 0 to 23. After the numbered calls come three attach calls
// and three detach calls, which link the unit to others by handle.
struct ASRecvChannel {
  // Takes two parameters after the channel id, where ASVideoRecvChannel takes one. This is the
  // only signature that differs between the two facades in slots 0 to 17.
  virtual int32_t Create(Value channel_id, Value parameter0, Value parameter1,
                         Handle* out) = 0;                                          // 0
  virtual int32_t Destroy(Handle unit) = 0;                                         // 1
  virtual int32_t Op2(Handle unit, Value) = 0;                                      // 2
  virtual int32_t SetDataCallback(Handle unit, Value on) = 0;                       // 3
  virtual int32_t SetLiteRender(Handle unit, Value on) = 0;                         // 4
  // Detach stands before attach here, in slots 5 and 6, the reverse of the order at the end of the
  // facade. Both have the same signature, so exchanging them would compile and turn each call into
  // its opposite.
  virtual int32_t DetachLiteRender(Handle unit) = 0;                                // 5
  virtual int32_t AttachLiteRender(Handle unit) = 0;                                // 6
  virtual int32_t SetBitstreamObserver(Handle unit, Value on) = 0;                  // 7
  virtual int32_t Op8(Handle unit, Value, Value, Value) = 0;                        // 8
  virtual int32_t Op9(Handle unit, Value, Value, Value, Value) = 0;                 // 9
  virtual int32_t Op10(Handle unit, Value, Value) = 0;                              // 10
  virtual int32_t Op11(Handle unit, Value, Value) = 0;                              // 11
  virtual int32_t Op12(Handle unit, Value, Value) = 0;                              // 12
  virtual int32_t Op13(Handle unit, Value, Value, Value) = 0;                       // 13
  virtual int32_t Op14(Handle unit, Value, Value) = 0;                              // 14
  virtual int32_t Op15(Handle unit, Value, Value, Value, Value, Value, Value) = 0;  // 15
  virtual int32_t Op16(Handle unit, Value) = 0;                                     // 16
  virtual int32_t Op17(Handle unit) = 0;                                            // 17
  // The attach calls take slots 18 to 20 and their detach calls follow in the same order, three
  // slots on: 18 + 3 = 21 for the transcoder, 19 + 3 = 22 for the view and 20 + 3 = 23 for the
  // send unit.
  virtual int32_t AttachTranscoder(Handle unit, Handle send2) = 0;                  // 18
  virtual int32_t AttachView(Handle unit, Handle view) = 0;                         // 19
  virtual int32_t AttachSend(Handle unit, Handle send) = 0;                         // 20
  // Detaching names the other unit by handle again, so the host must keep that handle as long as
  // the link stands.
  virtual int32_t DetachTranscoder(Handle unit, Handle send2) = 0;                  // 21
  virtual int32_t DetachView(Handle unit, Handle view) = 0;                         // 22
  virtual int32_t DetachSend(Handle unit, Handle send) = 0;                         // 23

 protected:
  virtual ~ASRecvChannel() = default;  // 24: the engine's destructor
};

// Operations on video receive units, in slots 0 to 26. Slots 1 to 17 have the signatures of
// ASRecvChannel. The three entries at 18 to 20 are extra and push the link calls back by three, so
// AttachView is slot 22 here and 19 there.
struct ASVideoRecvChannel {
  virtual int32_t Create(Value channel_id, Value parameter, Handle* out) = 0;       // 0
  virtual int32_t Destroy(Handle unit) = 0;                                         // 1
  virtual int32_t Op2(Handle unit, Value) = 0;                                      // 2
  virtual int32_t SetDataCallback(Handle unit, Value on) = 0;                       // 3
  virtual int32_t SetLiteRender(Handle unit, Value on) = 0;                         // 4
  virtual int32_t DetachLiteRender(Handle unit) = 0;                                // 5
  virtual int32_t AttachLiteRender(Handle unit) = 0;                                // 6
  virtual int32_t SetBitstreamObserver(Handle unit, Value on) = 0;                  // 7
  virtual int32_t Op8(Handle unit, Value, Value, Value) = 0;                        // 8
  virtual int32_t Op9(Handle unit, Value, Value, Value, Value) = 0;                 // 9
  virtual int32_t Op10(Handle unit, Value, Value) = 0;                              // 10
  virtual int32_t Op11(Handle unit, Value, Value) = 0;                              // 11
  virtual int32_t Op12(Handle unit, Value, Value) = 0;                              // 12
  virtual int32_t Op13(Handle unit, Value, Value, Value) = 0;                       // 13
  virtual int32_t Op14(Handle unit, Value, Value) = 0;                              // 14
  virtual int32_t Op15(Handle unit, Value, Value, Value, Value, Value, Value) = 0;  // 15
  virtual int32_t Op16(Handle unit, Value) = 0;                                     // 16
  virtual int32_t Op17(Handle unit) = 0;                                            // 17
  virtual int32_t Op18(Handle unit, Value) = 0;                                     // 18
  virtual int32_t Op19(Handle unit, Value, Value) = 0;                              // 19
  virtual int32_t NotImplemented20(Handle unit, Value value) = 0;                   // 20
  // Same order as in ASRecvChannel: three attaches, then the three detaches, again three slots
  // apart, 21 + 3 = 24.
  virtual int32_t AttachTranscoder(Handle unit, Handle send2) = 0;                  // 21
  virtual int32_t AttachView(Handle unit, Handle view) = 0;                         // 22
  virtual int32_t AttachSend(Handle unit, Handle send) = 0;                         // 23
  virtual int32_t DetachTranscoder(Handle unit, Handle send2) = 0;                  // 24
  virtual int32_t DetachView(Handle unit, Handle view) = 0;                         // 25
  virtual int32_t DetachSend(Handle unit, Handle send) = 0;                         // 26

 protected:
  virtual ~ASVideoRecvChannel() = default;  // 27: the engine's destructor
};

// Operations on parse units, in slots 0 to 13. No call takes a second handle, so parse units
// cannot be linked to a view or a send unit through this facade; SetDataCallback and
// SetBitstreamObserver are its only named settings.
struct ASParseChannel {
  // Needs just the channel id; there is no further parameter as in the send and receive facades.
  virtual int32_t Create(Value channel_id, Handle* out) = 0;                 // 0
  virtual int32_t Destroy(Handle unit) = 0;                                  // 1
  virtual int32_t Op2(Handle unit, Value) = 0;                               // 2
  virtual int32_t SetDataCallback(Handle unit, Value on) = 0;                // 3
  // Follows SetDataCallback directly, since the three lite render calls that stand between them in
  // the receive facades are absent: 7 - 3 = 4.
  virtual int32_t SetBitstreamObserver(Handle unit, Value on) = 0;           // 4
  virtual int32_t Op5(Handle unit, Value, Value) = 0;                        // 5
  virtual int32_t Op6(Handle unit, Value, Value, Value) = 0;                 // 6
  virtual int32_t Op7(Handle unit, Value, Value) = 0;                        // 7
  virtual int32_t Op8(Handle unit, Value, Value) = 0;                        // 8
  virtual int32_t Op9(Handle unit, Value, Value) = 0;                        // 9
  virtual int32_t Op10(Handle unit, Value, Value, Value) = 0;                // 10
  virtual int32_t Op11(Handle unit, Value, Value) = 0;                       // 11
  virtual int32_t Op12(Handle unit, Value, Value, Value, Value, Value) = 0;  // 12
  virtual int32_t Op13(Handle unit) = 0;                                     // 13

 protected:
  virtual ~ASParseChannel() = default;  // 14: the engine's destructor
};

// Operations on video parse units. Slots 0 to 13 have the same signatures as ASParseChannel, and
// Op14 is added at the end, so the shared slots keep their numbers. The two are still unrelated
// types, and a pointer to one must not be cast to the other.
struct ASVideoParseChannel {
  virtual int32_t Create(Value channel_id, Handle* out) = 0;                 // 0
  virtual int32_t Destroy(Handle unit) = 0;                                  // 1
  virtual int32_t Op2(Handle unit, Value) = 0;                               // 2
  virtual int32_t SetDataCallback(Handle unit, Value on) = 0;                // 3
  virtual int32_t SetBitstreamObserver(Handle unit, Value on) = 0;           // 4
  virtual int32_t Op5(Handle unit, Value, Value) = 0;                        // 5
  virtual int32_t Op6(Handle unit, Value, Value, Value) = 0;                 // 6
  virtual int32_t Op7(Handle unit, Value, Value) = 0;                        // 7
  virtual int32_t Op8(Handle unit, Value, Value) = 0;                        // 8
  virtual int32_t Op9(Handle unit, Value, Value) = 0;                        // 9
  virtual int32_t Op10(Handle unit, Value, Value, Value) = 0;                // 10
  virtual int32_t Op11(Handle unit, Value, Value) = 0;                       // 11
  virtual int32_t Op12(Handle unit, Value, Value, Value, Value, Value) = 0;  // 12
  virtual int32_t Op13(Handle unit) = 0;                                     // 13
  // The one call without a counterpart in ASParseChannel, which is why the destructor comes at 15
  // here and at 14 there.
  virtual int32_t Op14(Handle unit, Value) = 0;                              // 14

 protected:
  virtual ~ASVideoParseChannel() = default;  // 15: the engine's destructor
};

}  // namespace Veneer
