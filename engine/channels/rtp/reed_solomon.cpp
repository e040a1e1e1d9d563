/*
 * Turns k source packets into n - k parity packets and rebuilds lost sources by byte-wise matrix
 * arithmetic in which addition is XOR. The product tables are built on first use; codec lookup
 * then builds or reuses a generator matrix, and encoding applies its parity rows to the sources.
 * To decode, a caller first inverts the k code rows it holds into its context, then applies rows
 * of that inverse to the packets. Matrix inversion, encoding and decoding all accumulate through
 * one multiply-and-XOR kernel, chosen once for the CPU. Tables and cached codecs are shared and
 * unchanged after construction, while each context holds its own decode matrix.
 */
#include "engine/channels/rtp/reed_solomon.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

namespace Morvia {
namespace {

struct GfTables {
  // Two periods of the powers of alpha (the element 2), so the sum of two logs can be folded
  // cheaply and still land inside the table.
  uint8_t exp[510];
  uint32_t log[256];
  uint8_t inverse[256];
  uint8_t mul[256][256];
  // Split-nibble products for the vector kernel: c * x and c * (x << 4), x < 16.
  uint8_t nib_lo[256][16];
  uint8_t nib_hi[256][16];
};

// Set as the last step of BuildTables and never freed, so references to the tables stay valid for
// the life of the process.
GfTables* g_tables = nullptr;
std::once_flag g_tables_once;

void BuildTables() {
  static const char kGenerator[] = "101110001";  // 1 + x^2 + x^3 + x^4 + x^8
  auto* t = new GfTables();
  uint8_t mask = 1;
  // Gathers alpha^8 from the generator's low terms: bits 0, 2, 3 and 4 give 1 ^ 4 ^ 8 ^ 16 = 0x1D.
  t->exp[8] = 0;
  for (int i = 0; i < 8; i++, mask <<= 1) {
    t->exp[i] = mask;
    t->log[mask] = i;
    if (kGenerator[i] == '1') t->exp[8] ^= mask;
  }
  t->log[t->exp[8]] = 8;
  for (int i = 9; i < 255; i++) {
    uint8_t prev = t->exp[i - 1];
    // Multiplies by alpha: shift left, and when bit 7 falls out replace the lost x^8 by exp[8].
    // For example 0x80 becomes 0x1D.
    t->exp[i] = static_cast<uint8_t>((prev << 1) ^ ((prev & 0x80) ? t->exp[8] : 0));
    t->log[t->exp[i]] = i;
  }
  for (int i = 0; i < 255; i++) t->exp[255 + i] = t->exp[i];
  // Zero has no logarithm; 255 lies outside the real range 0 to 254, and the product loop below
  // handles zero before reading logs.
  t->log[0] = 255;
  // A placeholder, since zero has no inverse; InvertMatrix looks up nonzero pivots only.
  t->inverse[0] = 0;
  t->inverse[1] = 1;
  for (int x = 2; x < 256; x++) t->inverse[x] = t->exp[255 - t->log[x]];
  for (int a = 0; a < 256; a++) {
    for (int b = 0; b < 256; b++) {
      if (a == 0 || b == 0) {
        t->mul[a][b] = 0;
      } else {
        uint32_t s = t->log[a] + t->log[b];
        // Reduces s modulo 255 without a division by 255, because 256 leaves remainder 1. s = 300
        // gives 44 + 1 = 45; s = 255 gives index 255, which the second period maps to 1.
        t->mul[a][b] = t->exp[s % 256 + s / 256];
      }
    }
    for (int x = 0; x < 16; x++) {
      t->nib_lo[a][x] = t->mul[a][x];
      t->nib_hi[a][x] = t->mul[a][x << 4];
    }
  }
  g_tables = t;
}

const GfTables& Tables() {
  std::call_once(g_tables_once, BuildTables);
  return *g_tables;
}

// Reads g_tables directly, so the tables must exist before the call; rs_addmul sees to that. Each
// product is the XOR of two 16-entry lookups: for the byte 0x35 they are nib_lo[c][5] and
// nib_hi[c][3].
__attribute__((target("avx2"))) void AddMulAvx2(uint8_t* dst, const uint8_t* src, uint8_t c,
                                                size_t len) {
  const GfTables& t = *g_tables;
  // The byte shuffle looks up within each 128-bit lane, so both lanes need their own copy of the
  // table.
  const __m256i lo =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.nib_lo[c])));
  const __m256i hi =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.nib_hi[c])));
  const __m256i low_mask = _mm256_set1_epi8(0x0F);
  size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    __m256i pl = _mm256_shuffle_epi8(lo, _mm256_and_si256(s, low_mask));
    // The shift works on 16-bit units and drags bits in from the neighbouring byte; the mask
    // removes them.
    __m256i ph = _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(s, 4), low_mask));
    d = _mm256_xor_si256(d, _mm256_xor_si256(pl, ph));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), d);
  }
  // The last len % 32 bytes go through the full product row, so nothing is read or written past
  // len.
  const uint8_t* row = t.mul[c];
  for (; i < len; i++) dst[i] ^= row[src[i]];
}

using AddMulFn = void (*)(uint8_t*, const uint8_t*, uint8_t, size_t);

AddMulFn ChooseAddMul() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? &AddMulAvx2 : &rs_addmul_plain;
}

// Gauss-Jordan inversion of a k x k matrix in place; false when singular.
bool InvertMatrix(uint8_t* m, int k) {
  // Reduces [M | I] until the left half is the identity, when the right half is the inverse. m is
  // written only at the end, so a singular matrix is left as it was.
  const GfTables& t = Tables();
  std::vector<uint8_t> aug(static_cast<size_t>(k) * k * 2, 0);
  const int w = 2 * k;
  for (int r = 0; r < k; r++) {
    std::memcpy(&aug[r * w], &m[r * k], k);
    aug[r * w + k + r] = 1;
  }
  for (int col = 0; col < k; col++) {
    // Any nonzero entry will do as pivot, as field arithmetic has no rounding. None at or below
    // the diagonal means the rows are dependent.
    int pivot = -1;
    for (int r = col; r < k; r++) {
      if (aug[r * w + col] != 0) {
        pivot = r;
        break;
      }
    }
    if (pivot < 0) return false;
    if (pivot != col) {
      for (int j = 0; j < w; j++) std::swap(aug[pivot * w + j], aug[col * w + j]);
    }
    uint8_t* prow = &aug[col * w];
    uint8_t inv = t.inverse[prow[col]];
    if (inv != 1) {
      for (int j = 0; j < w; j++) prow[j] = t.mul[inv][prow[j]];
    }
    for (int r = 0; r < k; r++) {
      if (r == col) continue;
      uint8_t c = aug[r * w + col];
      // Subtraction is XOR here, so adding c times the pivot row, whose pivot is now 1, clears
      // this column.
      if (c != 0) rs_addmul(&aug[r * w], prow, c, w);
    }
  }
  for (int r = 0; r < k; r++) std::memcpy(&m[r * k], &aug[r * w + k], k);
  return true;
}

uint8_t Mod255Exp(const GfTables& t, int e) { return t.exp[e % 255]; }

// Multiplies the Vandermonde matrix by the inverse of its top k rows, which makes the top the
// identity and keeps any k rows independent. With n at most 256 the points are distinct. For k =
// 2, n = 3 the rows are [1 0], [1 1], [1 2] and the parity row becomes [3 2].
RsCodec* NewCodec(int k, int n) {
  const GfTables& t = Tables();
  auto codec = std::make_unique<RsCodec>();
  codec->k = k;
  codec->n = n;
  codec->matrix.assign(static_cast<size_t>(n) * k, 0);
  // Vandermonde rows: row 0 is the point 0, row r the point alpha^(r-1).
  std::vector<uint8_t> vdm(static_cast<size_t>(n) * k, 0);
  vdm[0] = 1;
  for (int r = 1; r < n; r++) {
    for (int c = 0; c < k; c++) vdm[r * k + c] = Mod255Exp(t, (r - 1) * c);
  }
  std::vector<uint8_t> top(vdm.begin(), vdm.begin() + static_cast<size_t>(k) * k);
  if (k > 1 && !InvertMatrix(top.data(), k)) return nullptr;
  for (int r = 0; r < k; r++) codec->matrix[r * k + r] = 1;
  for (int r = k; r < n; r++) {
    for (int c = 0; c < k; c++) {
      uint8_t acc = 0;
      for (int j = 0; j < k; j++) acc ^= t.mul[vdm[r * k + j]][top[j * k + c]];
      codec->matrix[r * k + c] = acc;
    }
  }
  return codec.release();
}

struct CodecCache {
  std::mutex lock;
  std::map<uint32_t, std::unique_ptr<RsCodec>> codecs;
};

CodecCache& Cache() {
  static auto* cache = new CodecCache();  // lives for the process; codecs are shared
  return *cache;
}

}  // namespace

void rs_init_tables() { Tables(); }
const uint8_t* rs_gf_exp() { return Tables().exp; }
const uint32_t* rs_gf_log() { return Tables().log; }
const uint8_t* rs_gf_inverse() { return Tables().inverse; }
uint8_t rs_gf_mul(uint8_t a, uint8_t b) { return Tables().mul[a][b]; }

void rs_addmul_plain(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len) {
  if (c == 0) return;
  const uint8_t* row = Tables().mul[c];
  for (size_t i = 0; i < len; i++) dst[i] ^= row[src[i]];
}

void rs_addmul(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len) {
  // The comma operator builds the tables before a kernel is chosen, as the AVX2 one does not build
  // them itself.
  static const AddMulFn fn = (Tables(), ChooseAddMul());
  if (c == 0 || len == 0) return;
  fn(dst, src, c, len);
}

int rs_codec_get(RsCoderContext* ctx, int n, int k) {
  if (ctx == nullptr || k < 1 || k > 256 || n > 256 || n < k) return 1;
  // k and n are at most 256, so they cannot overlap: k = 16, n = 20 gives 0x100014.
  const uint32_t key = (static_cast<uint32_t>(k) << 16) | static_cast<uint32_t>(n);
  CodecCache& cache = Cache();
  {
    std::lock_guard<std::mutex> hold(cache.lock);
    auto it = cache.codecs.find(key);
    if (it != cache.codecs.end()) {
      ctx->codec = it->second.get();
      return 0;
    }
  }
  // Built outside the lock so that a slow inversion does not hold up other lookups. If two threads
  // build the same codec, emplace keeps the first and the other is dropped; both contexts get the
  // stored one.
  std::unique_ptr<RsCodec> built(NewCodec(k, n));
  if (!built) return 1;
  std::lock_guard<std::mutex> hold(cache.lock);
  auto [it, inserted] = cache.codecs.emplace(key, std::move(built));
  ctx->codec = it->second.get();
  return 0;
}

namespace {

int Encode(const RsCoderContext* ctx, const uint8_t* const* sources, uint8_t* const* outputs,
           const size_t* lengths, size_t length) {
  if (ctx == nullptr || ctx->codec == nullptr) return 1;
  const RsCodec& codec = *ctx->codec;
  size_t out_len = length;
  if (lengths != nullptr) {
    out_len = 0;
    for (int i = 0; i < codec.k; i++) out_len = std::max(out_len, lengths[i]);
  }
  for (int j = codec.k; j < codec.n; j++) {
    uint8_t* out = outputs[j - codec.k];
    // The kernel accumulates into its destination, so outputs must start at zero and must not
    // overlap the sources. Bytes past a shorter source's end count as zero.
    std::memset(out, 0, out_len);
    const uint8_t* row = &codec.matrix[static_cast<size_t>(j) * codec.k];
    for (int i = 0; i < codec.k; i++) {
      rs_addmul(out, sources[i], row[i], lengths != nullptr ? lengths[i] : length);
    }
  }
  return 0;
}

// Needs a successful rs_build_decode_matrix on this context with its current codec, and rows in
// the same order as its present array. A bad index stops the loop with earlier outputs already
// written.
int Decode(const RsCoderContext* ctx, const uint8_t* const* rows, const size_t* row_lengths,
           size_t length, const int* missing, int count, uint8_t* const* outputs) {
  if (ctx == nullptr || ctx->codec == nullptr) return 1;
  const int k = ctx->codec->k;
  size_t out_len = length;
  if (row_lengths != nullptr) {
    out_len = 0;
    for (int i = 0; i < k; i++) out_len = std::max(out_len, row_lengths[i]);
  }
  for (int m = 0; m < count; m++) {
    const int t = missing[m];
    if (t < 0 || t >= k) return 1;
    std::memset(outputs[m], 0, out_len);
    // The inverse is packed with a stride of k, not kRsMaxDecodeK; row t holds the weights that
    // turn the held rows into source t.
    const uint8_t* coeffs = &ctx->decode_matrix[t * k];
    for (int j = 0; j < k; j++) {
      rs_addmul(outputs[m], rows[j], coeffs[j], row_lengths != nullptr ? row_lengths[j] : length);
    }
  }
  return 0;
}

}  // namespace

int rs_encode(const RsCoderContext* ctx, const uint8_t* const* sources, uint8_t* const* outputs,
              const size_t* lengths) {
  return lengths == nullptr ? 1 : Encode(ctx, sources, outputs, lengths, 0);
}

int rs_encode_fixed(const RsCoderContext* ctx, const uint8_t* const* sources,
                    uint8_t* const* outputs, size_t length) {
  return Encode(ctx, sources, outputs, nullptr, length);
}

// Overwrites the previous decode matrix even on failure, so decode only after a 0. A repeated
// index gives two equal rows, which the inversion reports as singular.
int rs_build_decode_matrix(RsCoderContext* ctx, const int* present) {
  if (ctx == nullptr || ctx->codec == nullptr) return 1;
  const RsCodec& codec = *ctx->codec;
  const int k = codec.k;
  if (k > kRsMaxDecodeK) return 1;
  for (int r = 0; r < k; r++) {
    const int index = present[r];
    if (index < 0 || index >= codec.n) return 1;
    std::memcpy(&ctx->decode_matrix[r * k], &codec.matrix[static_cast<size_t>(index) * k], k);
  }
  return InvertMatrix(ctx->decode_matrix, k) ? 0 : 1;
}

int rs_decode_missing(const RsCoderContext* ctx, const uint8_t* const* rows,
                      const size_t* row_lengths, const int* missing, int count,
                      uint8_t* const* outputs) {
  return row_lengths == nullptr ? 1 : Decode(ctx, rows, row_lengths, 0, missing, count, outputs);
}

int rs_decode_missing_fixed(const RsCoderContext* ctx, const uint8_t* const* rows, size_t length,
                            const int* missing, int count, uint8_t* const* outputs) {
  return Decode(ctx, rows, nullptr, length, missing, count, outputs);
}

}  // namespace Morvia
