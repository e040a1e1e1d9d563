#include "silk/silk_packet_file.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>

#include "silk/silk_span.h"

namespace silk {

namespace {

constexpr size_t kHeader = 10;
// Entries past a place that must read before the place is trusted: a length field read from the
// middle of a packet holds a number below kLongestEntry one time in sixteen.
constexpr int kLookAhead = 3;
// Longer than any packet a writer makes (the encoder writes at most SILK_ENC_MAX_PACKET bytes);
// a longer length is damage.
constexpr size_t kLongestEntry = 4095;

class EntryReader {
 public:
  explicit EntryReader(const std::vector<uint8_t>& raw)
      : raw_(raw), whole_at_(raw.size(), kUnknown) {}

  // The length field at pos, or none when the file ends before it does.
  std::optional<size_t> length_at(size_t pos) const {
    if (raw_.size() - pos < 2) return std::nullopt;
    return raw_[pos] | raw_[pos + 1] << 8;
  }
  bool fits(size_t pos, size_t n) const { return raw_.size() - pos >= 2 + n; }
  // An empty entry (a packet that did not come) or one that reads as a whole packet.
  bool whole(size_t pos, size_t n) const {
    return n == 0 || reads_whole(std::span(raw_.data() + pos + 2, n));
  }
  // The entry at pos, as its length field says, within the file: whole() for it, kept since the
  // walks from many places cross the same entries.
  bool whole_entry(size_t pos) const {
    if (whole_at_[pos] == kUnknown) whole_at_[pos] = whole(pos, *length_at(pos));
    return whole_at_[pos];
  }
  // Whether kLookAhead entries from pos, or those up to the file's end, have lengths that keep
  // inside the file and below kLongestEntry and, with `packets`, hold whole packets. The lengths
  // are checked first: they rule out a walk from a wrong place for far less work.
  bool entries_follow(size_t pos, bool packets) const {
    size_t at = pos;
    for (int k = 0; k < kLookAhead && at != raw_.size(); k++) {
      const std::optional<size_t> n = length_at(at);
      if (!n || *n > kLongestEntry || !fits(at, *n)) return false;
      at += 2 + *n;
    }
    for (int k = 0; packets && k < kLookAhead && pos != raw_.size(); k++) {
      if (!whole_entry(pos)) return false;
      pos += 2 + *length_at(pos);
    }
    return true;
  }
  // The length that one damaged byte of the field explains (its high byte, or one flipped bit)
  // and that makes the entry at pos a whole packet followed by whole packets. Other lengths are
  // not tried: bytes lost from inside a packet leave its length leading into another packet, and
  // among the many lengths that reach the next packets one may read whole by chance.
  // At the file's end an empty entry is no such packet: it is what a file cut after a length
  // field would give. With `shorter`, only lengths below the stated one.
  std::optional<size_t> repaired_length(size_t pos, size_t stated, bool shorter = false) const {
    for (size_t n : lengths_near(stated))
      if ((!shorter || n < stated) && fits(pos, n) && (n > 0 || pos + 2 < raw_.size()) &&
          entries_follow(pos + 2 + n, true) && whole(pos, n))
        return n;
    return std::nullopt;
  }
  // The first place after pos where whole packets follow one another.
  std::optional<size_t> next_entries(size_t pos) const {
    for (size_t at = pos + 1; at < raw_.size(); at++) {
      const std::optional<size_t> n = length_at(at);
      if (n && *n > 0 && *n <= SILK_MAX_PAYLOAD && fits(at, *n) &&
          entries_follow(at + 2 + *n, true) && whole_entry(at))
        return at;
    }
    return std::nullopt;
  }

 private:
  static constexpr int8_t kUnknown = -1;
  // Lengths other than `stated` up to the longest payload, in rising order, that one damaged byte
  // of its field gives.
  static std::vector<size_t> lengths_near(size_t stated) {
    std::vector<size_t> lengths;
    for (size_t high = 0; high <= SILK_MAX_PAYLOAD >> 8; high++)
      lengths.push_back(high << 8 | (stated & 0xFF));
    for (int bit = 0; bit < 16; bit++) lengths.push_back(stated ^ (size_t{1} << bit));
    std::sort(lengths.begin(), lengths.end());
    std::erase_if(lengths, [&](size_t n) { return n == stated || n > SILK_MAX_PAYLOAD; });
    return lengths;
  }
  const std::vector<uint8_t>& raw_;
  mutable std::vector<int8_t> whole_at_;
};

// An entry as read, or bytes skipped (kUnreadable).
struct Piece {
  std::optional<PacketFileDamage::Kind> damage;
  size_t offset;
  size_t stated;
  size_t bytes;  // the entry's length, or the bytes skipped
  bool skipped() const { return damage == PacketFileDamage::kUnreadable; }
};

}  // namespace

PacketFile parse_packet_file(const std::vector<uint8_t>& raw) {
  PacketFile file;
  if (raw.size() < kHeader || raw[0] != 0x02 ||
      std::string(raw.begin() + 1, raw.begin() + kHeader) != "#!SILK_V3")
    return file;
  file.tagged = true;
  const EntryReader r(raw);
  std::vector<Piece> pieces;
  for (size_t pos = kHeader; pos < raw.size();) {
    const std::optional<size_t> n = r.length_at(pos);
    const bool fits = n && r.fits(pos, *n);
    Piece p{std::nullopt, pos, n.value_or(0), n.value_or(0)};
    if (fits && *n <= kLongestEntry && r.entries_follow(pos + 2 + *n, false)) {
      // as it says, unless it does not read whole where a shorter length does: a damaged length
      // can lead to the start of a later packet, and the packet's frames read to their end
      // without the packets it swallowed. Longer lengths are not tried: a damaged packet with the
      // next ones can read whole by chance.
      if (!r.whole_entry(pos))
        if (const std::optional<size_t> m = r.repaired_length(pos, *n, true))
          p = {PacketFileDamage::kLengthRepaired, pos, *n, *m};
    } else if (const std::optional<size_t> m = n ? r.repaired_length(pos, *n) : std::nullopt) {
      // this length is damaged: another one leads on
      p = {PacketFileDamage::kLengthRepaired, pos, *n, *m};
    } else if (fits && *n <= SILK_MAX_PAYLOAD) {
      // packets that follow are damaged, or a length among them
    } else if (const std::optional<size_t> next = r.next_entries(pos)) {
      p = {PacketFileDamage::kUnreadable, pos, n.value_or(0), *next - pos};
    } else if (fits) {
      p = {PacketFileDamage::kUnreadable, pos, *n, raw.size() - pos};
    } else {
      p = {PacketFileDamage::kCutShort, pos, n.value_or(0),
           raw.size() - std::min(raw.size(), pos + 2)};
    }
    pieces.push_back(p);
    pos += p.skipped() ? p.bytes : 2 + p.bytes;
  }

  // Skipped bytes count as packets of the file's mean entry length.
  size_t entries = 0, entry_bytes = 0;
  for (const Piece& p : pieces)
    if (!p.skipped()) entries++, entry_bytes += 2 + p.bytes;
  const double mean = entries ? static_cast<double>(entry_bytes) / static_cast<double>(entries) : 0;
  for (const Piece& p : pieces) {
    const size_t packet = file.packets.size();
    size_t count = 1;
    if (p.skipped()) {
      if (mean > 0) count = std::max<size_t>(1, std::lround(static_cast<double>(p.bytes) / mean));
      file.packets.resize(packet + count);
    } else {
      const auto from = raw.begin() + static_cast<long>(std::min(raw.size(), p.offset + 2));
      file.packets.emplace_back(from, from + static_cast<long>(p.bytes));
    }
    if (p.damage) file.damage.push_back({*p.damage, packet, p.offset, p.stated, p.bytes, count});
  }
  return file;
}

}  // namespace silk
