// Bounds that every property-list body from a sender is checked against before a parser sees it.
// libplist copies an object once for every reference to it and recurses once per nesting level,
// so a body of a few hundred bytes whose objects reference each other expands to millions of
// nodes, and a deeply nested one overflows the stack. The checks here walk the body themselves,
// with an explicit stack and a budget, and never build anything.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bd_air {

struct plist_limits {
  // Senders' bodies nest 3 or 4 levels (the root counts as one) and hold at most a few hundred
  // nodes once every reference is followed.
  uint32_t max_depth = 8;
  uint32_t max_nodes = 2048;
  // XML: the attributes of one tag (a property list's root element has one).
  uint32_t max_attributes = 8;
  // Bytes of data and text that following every reference reaches, past the body's own size: a
  // shared key costs a few bytes per use, a shared megabyte of data one megabyte per use.
  size_t max_extra_bytes = 64 * 1024;
};

enum class plist_verdict {
  ok,
  malformed,     // not a property list of the form asked for, or a count that runs past the end
  out_of_range,  // an offset or an object reference outside the body
  cycle,         // an object that contains itself
  too_deep,
  too_many_nodes,
  too_large,  // too many bytes of data and text once references are followed
};

// A binary property list ("bplist00"): its trailer, offset table and every object reachable
// from the root, following references as a reader would.
plist_verdict check_binary_plist(const uint8_t* body, size_t length, const plist_limits& limits = {});
// An XML document: every node an XML parser makes of it counted (elements, closing tags,
// attributes, comments, character data, declarations, text), attributes per tag bounded and the
// nesting measured; linear in the body's length, so the parser that follows an ok works on at
// most max_nodes nodes in a body its route keeps small.
plist_verdict check_xml_plist(const char* text, size_t length, const plist_limits& limits = {});

const char* plist_verdict_text(plist_verdict verdict);

// What the body parsers return for a body the bounds refused (a sender gets 400 for it).
constexpr int k_plist_refused = -2;

}  // namespace bd_air
