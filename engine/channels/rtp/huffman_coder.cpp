/*
 * Compresses bytes with a Huffman code built from their own counts, and restores them. The coded
 * form is the number of symbols and the plain length, 4 bytes each with the high byte first, then
 * symbol, bit count and code bits for each symbol, then the data bits; bits fill each byte from
 * the lowest up. The encoder merges counts into a tree and reads the codes off it, while Decode
 * regrows the tree from the table and walks it bit by bit. The stream functions read all input
 * into memory and use the same code. Output buffers come from malloc or calloc and are released
 * with free.
 */
#include "engine/channels/rtp/huffman_coder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace Morvia {
namespace {

constexpr int kNone = -1;

// Links are indexes into the node vector and not pointers, because the vector grows. Encoding
// climbs by parent, decoding goes down by child.
struct Node {
  uint64_t count = 0;
  int child[2] = {kNone, kNone};
  int parent = kNone;
  bool is_leaf = false;
  uint8_t symbol = 0;
};

void HuffPut32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t HuffGet32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Code bits per symbol, bit 0 the branch at the root.
struct Code {
  std::vector<uint8_t> bits;  // one entry per bit, 0 or 1
};

}  // namespace

int huffman_encode_buffer(const uint8_t* in, uint32_t in_len, uint8_t** out, uint32_t* out_len) {
  if (out == nullptr || out_len == nullptr) return 1;
  *out = nullptr;
  *out_len = 0;
  if (in == nullptr || in_len == 0) return 1;

  std::vector<Node> nodes;
  nodes.reserve(512);
  int leaf_of[256];
  std::fill(std::begin(leaf_of), std::end(leaf_of), kNone);
  for (uint32_t i = 0; i < in_len; i++) {
    int& leaf = leaf_of[in[i]];
    if (leaf == kNone) {
      leaf = static_cast<int>(nodes.size());
      Node n;
      n.is_leaf = true;
      n.symbol = in[i];
      nodes.push_back(n);
    }
    nodes[leaf].count++;
  }
  const int leaves = static_cast<int>(nodes.size());
  std::vector<int> live(leaves);
  for (int i = 0; i < leaves; i++) live[i] = i;
  auto by_count = [&](int a, int b) { return nodes[a].count < nodes[b].count; };
  // live stays sorted by count, so the two rarest nodes are at the front. The stable sort, and
  // upper_bound placing a merged node after its equals, settle ties the same way each time, so
  // equal input gives equal output.
  std::stable_sort(live.begin(), live.end(), by_count);
  while (live.size() > 1) {
    Node inner;
    inner.count = nodes[live[0]].count + nodes[live[1]].count;
    inner.child[0] = live[0];
    inner.child[1] = live[1];
    const int id = static_cast<int>(nodes.size());
    nodes[live[0]].parent = id;
    nodes[live[1]].parent = id;
    nodes.push_back(inner);
    live.erase(live.begin(), live.begin() + 2);
    live.insert(std::upper_bound(live.begin(), live.end(), id, by_count), id);
  }
  std::vector<Code> codes(256);
  for (int i = 0; i < leaves; i++) {
    Code& c = codes[nodes[i].symbol];
    // Climbing from the leaf yields the last bit first, hence the reversal below.
    for (int n = i; nodes[n].parent != kNone; n = nodes[n].parent) {
      c.bits.push_back(nodes[nodes[n].parent].child[1] == n ? 1 : 0);
    }
    std::reverse(c.bits.begin(), c.bits.end());
    // A lone symbol still gets one bit, so its data can be decoded.
    if (leaves == 1) c.bits.push_back(0);
  }

  // Counted in 64 bits so that a result too large for out_len is noticed. For "aab", b gets code 0
  // and a gets 1: 8 header bytes, 2 x 3 table bytes and 3 data bits in one byte make 15.
  uint64_t size = 8;
  uint64_t data_bits = 0;
  for (int i = 0; i < leaves; i++) {
    const Code& c = codes[nodes[i].symbol];
    size += 2 + (c.bits.size() + 7) / 8;
    data_bits += nodes[i].count * c.bits.size();
  }
  size += (data_bits + 7) / 8;
  if (size > UINT32_MAX) return 1;
  // Must start as zeros, since code and data bits are only ORed in.
  auto* buf = static_cast<uint8_t*>(std::calloc(size, 1));
  if (buf == nullptr) return 1;
  HuffPut32(buf, static_cast<uint32_t>(leaves));
  HuffPut32(buf + 4, in_len);
  uint8_t* p = buf + 8;
  for (int s = 0; s < 256; s++) {
    if (leaf_of[s] == kNone) continue;
    // With at most 256 leaves no code is longer than 255 bits, so its length fits in one byte.
    const Code& c = codes[s];
    *p++ = static_cast<uint8_t>(s);
    *p++ = static_cast<uint8_t>(c.bits.size());
    for (size_t b = 0; b < c.bits.size(); b++)
      p[b / 8] |= static_cast<uint8_t>(c.bits[b] << (b % 8));
    p += (c.bits.size() + 7) / 8;
  }
  uint64_t bit = 0;
  for (uint32_t i = 0; i < in_len; i++) {
    for (uint8_t b : codes[in[i]].bits) {
      p[bit / 8] |= static_cast<uint8_t>(b << (bit % 8));
      bit++;
    }
  }
  *out = buf;
  *out_len = static_cast<uint32_t>(size);
  return 0;
}

namespace {

// table_may_end_input: the stream front end reads its table with ordinary reads, which may end
// exactly at the end of the input; in memory a table must be followed by data.
int Decode(const uint8_t* in, uint32_t in_len, uint8_t** out, uint32_t* out_len,
           bool table_may_end_input) {
  if (out == nullptr || out_len == nullptr) return 1;
  *out = nullptr;
  *out_len = 0;
  if (in == nullptr) return 1;
  uint64_t pos = 0;
  // The strict form demands at least one byte after the part being read. A bare 8-byte header thus
  // fails in memory but passes from a stream.
  auto fits = [&](uint64_t k) {
    return table_may_end_input ? pos + k <= in_len : pos + k < in_len;
  };
  if (!fits(8)) return 1;
  const uint32_t entries = HuffGet32(in);
  const uint32_t total = HuffGet32(in + 4);
  pos = 8;
  if (entries > 256 || total > kHuffmanMaxOutput) return 1;

  std::vector<Node> tree(1);  // inner root
  tree.reserve(1024);
  for (uint32_t e = 0; e < entries; e++) {
    if (!fits(2)) return 1;
    const uint8_t symbol = in[pos];
    const uint32_t bits = in[pos + 1];
    pos += 2;
    const uint32_t bytes = (bits + 7) / 8;
    if (!fits(bytes)) return 1;
    const uint8_t* code = in + pos;
    pos += bytes;
    int node = 0;
    for (uint32_t b = 0; b < bits; b++) {
      // Without this stop a code could hang nodes below a leaf, which the data loop can never
      // reach because it returns to the root there.
      if (tree[node].is_leaf) return 1;  // the code runs through a leaf
      const int bit = (code[b / 8] >> (b % 8)) & 1;
      if (tree[node].child[bit] == kNone) {
        Node n;
        n.parent = node;
        n.is_leaf = b + 1 == bits;
        n.symbol = symbol;
        // The index is taken before push_back, when size() is the place the new node will get.
        tree[node].child[bit] = static_cast<int>(tree.size());
        tree.push_back(n);
      }
      node = tree[node].child[bit];
    }
  }

  // Each data bit ends at most one symbol: never more output than 8 x the data bytes.
  const uint64_t data_bytes = in_len - pos;
  // Keeps a header from causing a large allocation with little data behind it: a claimed 1000
  // bytes over a single data byte gives 8.
  const uint32_t cap = static_cast<uint32_t>(std::min<uint64_t>(total, data_bytes * 8));
  auto* buf = static_cast<uint8_t*>(std::malloc(cap > 0 ? cap : 1));
  if (buf == nullptr) return 1;
  uint32_t produced = 0;
  int node = 0;
  // Stopping at cap keeps the padding bits out of the output. In "aab" the data byte is 3, and its
  // five unused zero bits would otherwise decode as five more b.
  for (uint64_t i = pos; i < in_len && produced < cap; i++) {
    for (int b = 0; b < 8 && produced < cap; b++) {
      const int next = tree[node].child[(in[i] >> b) & 1];
      // No code continues with this bit. *out is still null, so the caller has nothing to free.
      if (next == kNone) {
        std::free(buf);
        return 1;
      }
      node = next;
      if (tree[node].is_leaf) {
        buf[produced++] = tree[node].symbol;
        node = 0;
      }
    }
  }
  *out = buf;
  *out_len = produced;
  return 0;
}

// The whole of a stream, up to a bound; false on a read error or a longer stream.
bool ReadAll(FILE* in, std::vector<uint8_t>* data) {
  // The bound of 64 MiB also keeps the later casts of the size to 32 bits exact. It is tested
  // before a chunk is added, so data never grows past it.
  constexpr size_t kMaxStream = size_t{64} << 20;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
    if (data->size() + n > kMaxStream) return false;
    data->insert(data->end(), chunk, chunk + n);
  }
  // fread returns 0 both at the end and on an error; only ferror tells them apart.
  return !std::ferror(in);
}

}  // namespace

int huffman_decode_buffer(const uint8_t* in, uint32_t in_len, uint8_t** out, uint32_t* out_len) {
  return Decode(in, in_len, out, out_len, false);
}

int huffman_encode_stream(FILE* in, FILE* out) {
  if (in == nullptr || out == nullptr) return 1;
  std::vector<uint8_t> data;
  if (!ReadAll(in, &data)) return 1;
  uint8_t* coded = nullptr;
  uint32_t coded_len = 0;
  // An empty stream ends here as a failure, since the encoder refuses a length of 0.
  if (huffman_encode_buffer(data.data(), static_cast<uint32_t>(data.size()), &coded, &coded_len) !=
      0) {
    std::free(coded);
    return 1;
  }
  const bool written = std::fwrite(coded, 1, coded_len, out) == coded_len;
  std::free(coded);
  return written ? 0 : 1;
}

int huffman_decode_stream(FILE* in, FILE* out) {
  if (in == nullptr || out == nullptr) return 1;
  std::vector<uint8_t> data;
  if (!ReadAll(in, &data) || data.size() > UINT32_MAX) return 1;
  uint8_t* plain = nullptr;
  uint32_t plain_len = 0;
  if (Decode(data.data(), static_cast<uint32_t>(data.size()), &plain, &plain_len, true) != 0)
    return 1;
  // An empty result counts as written, because fwrite then returns 0 and plain_len is 0.
  const bool written = std::fwrite(plain, 1, plain_len, out) == plain_len;
  std::free(plain);
  return written ? 0 : 1;
}

}  // namespace Morvia
