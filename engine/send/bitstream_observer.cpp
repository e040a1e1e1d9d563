/*
 * Encrypts a NAL unit in two filter calls, one asking for the output size and one writing the
 * bytes, and succeeds only when both name the same key.
 */
#include "engine/send/bitstream_observer.h"

#include <new>

#include "engine/core/wdn_unknown.h"

namespace Morvia {

int32_t EncryptNalUnit(IBitstreamEncryptionFilter* filter, const uint8_t* data, uint32_t size,
                       std::vector<uint8_t>* buffer, uint8_t* key_index) {
  if (!filter || !data || size < 1) return kErrFail;
  uint8_t first_key = 0;
  uint32_t out_size = 0;
  if (filter->GetEncryptedSize(&first_key, data + 1, size - 1, &out_size) != kOk || first_key < 1 ||
      first_key > 3 || !StatedSizeIsPlausible(out_size, size))
    return kErrFail;
  try {
    // The extra byte holds the unit's header, which stays in clear ahead of the encrypted body.
    buffer->resize(size_t(out_size) + 1);
  } catch (const std::bad_alloc&) {
    return kErrOutOfMemory;
  }
  (*buffer)[0] = data[0];
  uint8_t second_key = 0;
  uint32_t written = out_size;
  if (filter->Encrypt(&second_key, data + 1, size - 1, buffer->data() + 1, &written) != kOk ||
      second_key != first_key || written > out_size)
    return kErrFail;
  // A filter may write less than it stated, so the unit shrinks to the real length.
  buffer->resize(size_t(written) + 1);
  *key_index = first_key;
  return kOk;
}

}  // namespace Morvia
