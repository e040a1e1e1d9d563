/*
 * Passes settings and feedback between threads through one locked vector, and turns raw recovery
 * bytes and cursor records into plain structs. Queue keeps the list bounded as it inserts, and
 * Take empties it in one swap, so a command is handed out once, in queue order. The two converters
 * share no state with the list and need no lock.
 */
#include "engine/send/as_send_common.h"

#include <algorithm>

#include "engine/core/wdn_unknown.h"

namespace Morvia {

void AsSendCommandList::Queue(AsSendCommand command, bool is_feedback) {
  CAutoLock<CCritSec> hold(lock_);
  if (!is_feedback) {
    // The older setting is erased and the new one appended, so it takes its place among the latest
    // commands. Erasing before the cap check means that replacing a setting in a full list evicts
    // nothing: 256 entries become 255, then 256 again.
    auto same = std::find_if(entries_.begin(), entries_.end(),
                             [&](const Entry& e) { return e.command.code == command.code; });
    if (same != entries_.end()) entries_.erase(same);
  }
  if (entries_.size() >= kMaxCommands) {
    // Entries stand in arrival order, so the first feedback found is the oldest. With settings
    // alone in the list, the front entry goes instead.
    auto oldest =
        std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.feedback; });
    entries_.erase(oldest != entries_.end() ? oldest : entries_.begin());
  }
  entries_.push_back({std::move(command), is_feedback});
}

std::vector<AsSendCommand> AsSendCommandList::Take() {
  std::vector<Entry> taken;
  {
    CAutoLock<CCritSec> hold(lock_);
    // The swap is the only work under the lock; allocating the result and moving the commands
    // happen after it is released, so callers of Queue wait briefly.
    taken.swap(entries_);
  }
  std::vector<AsSendCommand> out;
  out.reserve(taken.size());
  for (Entry& e : taken) out.push_back(std::move(e.command));
  return out;
}

void AsSendCommandList::Clear() {
  // Declared before the lock so that it is destroyed after it: the old commands and their payloads
  // are freed with the lock already released.
  std::vector<Entry> gone;
  CAutoLock<CCritSec> hold(lock_);
  gone.swap(entries_);
}

size_t AsSendCommandList::Count() {
  CAutoLock<CCritSec> hold(lock_);
  return entries_.size();
}

int32_t ParseAsRecoveryMessage(const uint8_t* m, uint8_t length, AsRecoveryMessage* out) {
  if (!m || !out) return kErrInvalidArg;
  // Checked before any field is written, so a refused message leaves the output as it was.
  if (length != AsRecoveryMessage::kSize) return kErrFail;
  out->layer = m[0];
  // High byte first: 0x12 then 0x34 gives 0x1234.
  out->lostId = uint16_t(m[1] << 8 | m[2]);
  out->lostFlag = m[3] != 0;
  out->receivedId = uint16_t(m[4] << 8 | m[5]);
  out->receivedFlag = m[6] != 0;
  out->keyId = uint16_t(m[7] << 8 | m[8]);
  out->keyFlag = m[9] != 0;
  return kOk;
}

CursorShape CursorShapeOf(const ASCursorRecord& cursor) {
  CursorShape shape;
  shape.hotX = cursor.hot_x;
  shape.hotY = cursor.hot_y;
  // A negative size becomes 0; a bare cast would turn -1 into 4294967295.
  shape.width = uint32_t(std::max(cursor.width, 0));
  shape.height = uint32_t(std::max(cursor.height, 0));
  shape.value5 = uint32_t(cursor.stride);
  shape.value8 = cursor.unused;
  shape.bitsPerPixel = cursor.bits_per_pixel;
  shape.bitmap1 = cursor.plane0;
  shape.length1 = cursor.plane0_length;
  shape.bitmap2 = cursor.plane1;
  shape.length2 = cursor.plane1_length;
  return shape;
}

}  // namespace Morvia
