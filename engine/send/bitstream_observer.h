// What a send channel hands to its host around coding: the encryption filter for NAL units and
// the observer of the top layer's units before packetising.
#pragma once

#include <cstdint>
#include <vector>

namespace Morvia {

// Encrypts one NAL unit's bytes after its header byte; key indexes 1..3 name the key.
struct IBitstreamEncryptionFilter {
  virtual int32_t GetEncryptedSize(uint8_t* key_index, const uint8_t* data, uint32_t length,
                                   uint32_t* size) = 0;
  virtual int32_t Encrypt(uint8_t* key_index, const uint8_t* data, uint32_t length, uint8_t* out,
                          uint32_t* size) = 0;

 protected:
  ~IBitstreamEncryptionFilter() = default;
};

// A filter or compressor that states more than twice its input and a KiB as its output is
// broken, not generous: the channels refuse the unit rather than grow a buffer to its word.
constexpr bool StatedSizeIsPlausible(uint64_t stated, uint64_t input) {
  return stated <= 2 * input + 1024;
}

// Replaces the NAL unit (header byte kept in clear) by its encrypted form in *buffer. kErrFail
// for a filter that refuses, states an implausible size, answers a key index outside 1..3 or
// two different ones, or writes more than it stated; kErrOutOfMemory when the buffer cannot
// grow.
int32_t EncryptNalUnit(IBitstreamEncryptionFilter* filter, const uint8_t* data, uint32_t size,
                       std::vector<uint8_t>* buffer, uint8_t* key_index);

// The picture a top-layer NAL unit belongs to. The two extra values are the top layer's size
// again for the video channels and the picture's position pair for the screen-share ones.
struct BitstreamPictureRecord {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t picId = 0;
  uint8_t spatialLayer = 0;
  uint8_t idr = 0;
  uint8_t baseLayer = 0;
  uint32_t extra[2] = {};
};

// Sees the top layer's coded units before they are packetised. The third argument is the
// picture's rotation in degrees for the video channels, 0 for the screen-share ones.
struct IBitstreamObserver_RealTime {
  virtual int32_t OnBitstream(const uint8_t* data, uint32_t length, uint32_t rotation,
                              uint32_t reserved1, uint32_t reserved2, uint8_t time_valid,
                              uint64_t ntp_ms, const BitstreamPictureRecord* picture) = 0;

 protected:
  ~IBitstreamObserver_RealTime() = default;
};

}  // namespace Morvia
