// The sending half of FEC: the protection tables that give how many FEC packets of each class a
// group of k media packets gets, and the builder that chooses them and writes the group's FEC
// packets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/channels/rtp/fec_packet.h"

namespace Morvia {

constexpr int kFecTableRows = 6;  // classes 0-5

// Levels of counts; level L, row r, column k - 1: FEC packets of class r for k media packets.
struct FecProtectionTable {
  int levels;
  const uint8_t (*counts)[kFecTableRows][kFecMaxK];
};
// Read with a media packet's 3-bit level: four levels of its own, then the fixed table's 0-3.
const FecProtectionTable& fec_table_measured();
// Read with the sender's fixed level 0-6.
const FecProtectionTable& fec_table_fixed();

// Rows 0 .. rows of column k - 1 of the level; 0 for a level, k or row beyond the table.
uint32_t fec_table_column_sum(const FecProtectionTable& table, int level, int k, int rows);

// The table and level a group is protected with: the fixed level when the context has one
// below 128, else the level read from the packets.
const FecProtectionTable& fec_table_for(const FecSendContext& ctx, int* level);

// Chooses m and each FEC packet's class from the table's level for rows 0 .. class_limit, then
// builds the m packets into out (see fec_build_group). *out_m is the count chosen, also when
// building fails. 0 on success, 1 on failure (m above 64 or more than out_count, invalid media).
int fec_build_packets(FecSendContext* ctx, const FecProtectionTable& table, int level,
                      const uint8_t* const* media, const size_t* lengths, int k, int class_limit,
                      uint8_t fec_payload_type, uint8_t* const* out, int out_count,
                      size_t out_capacity, size_t* out_sizes, int* out_m);

}  // namespace Morvia
