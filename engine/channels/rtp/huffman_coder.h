// Byte-oriented Huffman coder whose coded buffer carries its own code table:
//   N (4 bytes, big-endian: table entries), S (4: uncoded length), N entries in ascending
//   symbol order {symbol, code length L, ceil(L / 8) code bytes}, then the codes of the S
//   bytes, least significant bit first. Code bit 0 is the branch taken at the root.
// Stateless; any number of calls may run at once.
#pragma once

#include <cstdint>
#include <cstdio>

namespace Morvia {

// Decoded output is refused above this many bytes.
constexpr uint32_t kHuffmanMaxOutput = 1u << 20;

// *out is a malloc'd buffer the caller frees with free(). 0 on success, 1 on failure (null
// out pointers, empty input, no memory), with *out null and *out_len 0.
int huffman_encode_buffer(const uint8_t* in, uint32_t in_len, uint8_t** out, uint32_t* out_len);

// 0 on success with *out (malloc'd, caller frees) holding *out_len decoded bytes: S, or fewer
// when the coded data ends early. 1, with nothing handed out, for a header or table that does
// not fit the input, a code through a leaf, a bit into an undefined branch, or S above
// kHuffmanMaxOutput.
int huffman_decode_buffer(const uint8_t* in, uint32_t in_len, uint8_t** out, uint32_t* out_len);

// The same format over stdio streams (the whole input is read first, up to 64 MiB). 0 on
// success, 1 when the input cannot be read or coded or the output cannot be written. The
// decoder accepts a table that ends exactly at the end of its input (an empty output).
int huffman_encode_stream(FILE* in, FILE* out);
int huffman_decode_stream(FILE* in, FILE* out);

}  // namespace Morvia
