// Systematic (k, n) Reed-Solomon erasure code over GF(2^8) (polynomial 0x11D) for packets of
// differing lengths: k sources, n - k parity packets, any k of the n rebuild the sources.
// Field tables are built once per process; codecs are cached per (k, n) and shared read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Morvia {

constexpr int kRsMaxDecodeK = 64;

struct RsCodec {
  int k = 0;
  int n = 0;
  std::vector<uint8_t> matrix;  // n x k, top k rows the identity
};

// One per FEC sender and per receive group; not shared between threads.
struct RsCoderContext {
  const RsCodec* codec = nullptr;  // owned by the process-wide cache
  uint8_t decode_matrix[kRsMaxDecodeK * kRsMaxDecodeK] = {};
};

// Field tables (read-only once built).
void rs_init_tables();
const uint8_t* rs_gf_exp();      // 510 entries
const uint32_t* rs_gf_log();     // 256 entries, log(0) = 255
const uint8_t* rs_gf_inverse();  // 256 entries
uint8_t rs_gf_mul(uint8_t a, uint8_t b);

// 0 on success, 1 on failure (k or n above 256, n < k, k < 1, no memory).
int rs_codec_get(RsCoderContext* ctx, int n, int k);

// Parity rows k .. n-1 into outputs[0 .. n-k-1]. With lengths, source i contributes over
// lengths[i] bytes and every output is zeroed and written over the largest; without lengths,
// every source and output is `length` bytes.
int rs_encode(const RsCoderContext* ctx, const uint8_t* const* sources, uint8_t* const* outputs,
              const size_t* lengths);
int rs_encode_fixed(const RsCoderContext* ctx, const uint8_t* const* sources,
                    uint8_t* const* outputs, size_t length);

// present[r] is the code row (0 .. n-1) held as row r, for r < k. 1 when an index is out of
// range or repeated (singular), or k is above kRsMaxDecodeK.
int rs_build_decode_matrix(RsCoderContext* ctx, const int* present);

// Writes source packets `missing[0 .. count-1]` from the k rows of the last decode matrix.
int rs_decode_missing(const RsCoderContext* ctx, const uint8_t* const* rows,
                      const size_t* row_lengths, const int* missing, int count,
                      uint8_t* const* outputs);
int rs_decode_missing_fixed(const RsCoderContext* ctx, const uint8_t* const* rows, size_t length,
                            const int* missing, int count, uint8_t* const* outputs);

// dst[i] ^= c * src[i]; exposed for the kernel test.
void rs_addmul(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len);
void rs_addmul_plain(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len);

}  // namespace Morvia
