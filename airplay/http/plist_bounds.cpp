#include "airplay/http/plist_bounds.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace bd_air {

namespace {

constexpr size_t k_header = 8;  // "bplist00"
constexpr size_t k_trailer = 32;

uint64_t read_be(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// The trailer's facts: objects lie in [k_header, table), the offset table right after them.
struct layout {
  const uint8_t* data;
  size_t table;
  size_t offset_size;
  size_t ref_size;
  uint64_t count;
  uint64_t top;
};

// What following one object costs and where its references are.
struct object {
  size_t payload = 0;  // bytes of data or text
  size_t refs_at = 0;
  uint64_t refs = 0;  // references it holds (a dictionary: keys and values)
};

plist_verdict read_trailer(const uint8_t* body, size_t length, layout* out) {
  if (!body || length < k_header + 1 + 1 + k_trailer || std::memcmp(body, "bplist00", k_header))
    return plist_verdict::malformed;
  const uint8_t* t = body + length - k_trailer;
  out->data = body;
  out->offset_size = t[6];
  out->ref_size = t[7];
  out->count = read_be(t + 8, 8);
  out->top = read_be(t + 16, 8);
  const uint64_t table = read_be(t + 24, 8);
  if (out->offset_size == 0 || out->offset_size > 8 || out->ref_size == 0 || out->ref_size > 8)
    return plist_verdict::malformed;
  const size_t end = length - k_trailer;
  if (table < k_header + 1 || table >= end || out->count == 0 || out->top >= out->count ||
      out->count > (end - table) / out->offset_size)
    return plist_verdict::out_of_range;
  out->table = static_cast<size_t>(table);
  return plist_verdict::ok;
}

// The object with index `index`: its offset from the table, then its marker and what follows.
plist_verdict read_object(const layout& l, uint64_t index, object* out) {
  const uint64_t at = read_be(l.data + l.table + index * l.offset_size, l.offset_size);
  if (at < k_header || at >= l.table) return plist_verdict::out_of_range;
  const uint8_t marker = l.data[at];
  const unsigned info = marker & 0xF;
  size_t pos = static_cast<size_t>(at) + 1;
  const auto left = [&] { return l.table - pos; };
  *out = object{};
  switch (marker >> 4) {
    case 0x0:  // null, false, true, fill
      return info == 0 || info == 8 || info == 9 || info == 15 ? plist_verdict::ok
                                                               : plist_verdict::malformed;
    case 0x1:  // integer of 2^info bytes
    case 0x2:  // real
      return info <= (marker >> 4 == 1 ? 4u : 3u) && (size_t{1} << info) <= left()
                 ? plist_verdict::ok
                 : plist_verdict::malformed;
    case 0x3:  // date
      return info == 3 && left() >= 8 ? plist_verdict::ok : plist_verdict::malformed;
    case 0x8:  // UID
      return info + 1u <= left() ? plist_verdict::ok : plist_verdict::malformed;
    case 0x4:  // data
    case 0x5:  // ASCII text
    case 0x6:  // UTF-16 text
    case 0xA:  // array
    case 0xC:  // set
    case 0xD:  // dictionary
      break;
    default:
      return plist_verdict::malformed;
  }
  uint64_t count = info;
  if (info == 0xF) {  // the count follows as an integer object
    if (left() < 1) return plist_verdict::malformed;
    const uint8_t size_marker = l.data[pos++];
    if (size_marker >> 4 != 1 || (size_marker & 0xF) > 3) return plist_verdict::malformed;
    const size_t n = size_t{1} << (size_marker & 0xF);
    if (left() < n) return plist_verdict::malformed;
    count = read_be(l.data + pos, n);
    pos += n;
  }
  const unsigned kind = marker >> 4;
  const size_t unit = kind == 0x4 || kind == 0x5 ? 1
                      : kind == 0x6              ? 2
                      : kind == 0xD              ? 2 * l.ref_size
                                                 : l.ref_size;
  if (count > left() / unit) return plist_verdict::malformed;
  if (kind <= 0x6) {
    out->payload = static_cast<size_t>(count) * unit;
  } else {
    out->refs_at = pos;
    out->refs = kind == 0xD ? 2 * count : count;
  }
  return plist_verdict::ok;
}

}  // namespace

plist_verdict check_binary_plist(const uint8_t* body, size_t length, const plist_limits& limits) {
  layout l;
  if (plist_verdict v = read_trailer(body, length, &l); v != plist_verdict::ok) return v;
  // Depth-first over what a reader builds, each reference followed anew; the stack holds the
  // containers on the way down to the current object.
  struct frame {
    uint64_t index;
    size_t refs_at;
    uint64_t refs;
    uint64_t next;
  };
  std::vector<frame> path;
  path.reserve(limits.max_depth);
  uint64_t nodes = 0;
  uint64_t bytes = 0;
  const uint64_t byte_budget = uint64_t{length} + limits.max_extra_bytes;
  const auto enter = [&](uint64_t index) {
    for (const frame& f : path)
      if (f.index == index) return plist_verdict::cycle;
    if (path.size() >= limits.max_depth) return plist_verdict::too_deep;
    if (++nodes > limits.max_nodes) return plist_verdict::too_many_nodes;
    object o;
    if (plist_verdict v = read_object(l, index, &o); v != plist_verdict::ok) return v;
    bytes += o.payload;
    if (bytes > byte_budget) return plist_verdict::too_large;
    if (o.refs) path.push_back({index, o.refs_at, o.refs, 0});
    return plist_verdict::ok;
  };
  if (plist_verdict v = enter(l.top); v != plist_verdict::ok) return v;
  while (!path.empty()) {
    frame& f = path.back();
    if (f.next == f.refs) {
      path.pop_back();
      continue;
    }
    const uint64_t ref = read_be(l.data + f.refs_at + f.next * l.ref_size, l.ref_size);
    ++f.next;
    if (ref >= l.count) return plist_verdict::out_of_range;
    if (plist_verdict v = enter(ref); v != plist_verdict::ok) return v;
  }
  return plist_verdict::ok;
}

plist_verdict check_xml_plist(const char* text, size_t length, const plist_limits& limits) {
  if (!text) return plist_verdict::malformed;
  // Every node the XML parser would make counts, as it would delimit it: elements, closing tags
  // (parsed like elements, attributes and all), attributes (at most one per quoted value),
  // comments, character data, declarations, other <!...> markup and runs of text that are not
  // only white space. The parser compares each attribute with the ones before it on its element,
  // so their number per tag is bounded on its own.
  const std::string_view s(text, length);
  uint32_t depth = 0;
  uint64_t nodes = 0;
  size_t i = 0;
  const auto count = [&](uint64_t n) { return (nodes += n) <= limits.max_nodes; };
  // Skips from `from` past `end`; false when the document ends first.
  const auto skip_past = [&](std::string_view end, size_t from) {
    const size_t at = s.find(end, from);
    if (at == std::string_view::npos) return false;
    i = at + end.size();
    return true;
  };
  while (i < s.size()) {
    const size_t tag = s.find('<', i);
    // Text up to the next markup (or the end) is a node unless it is only white space.
    const std::string_view between = s.substr(i, (tag == std::string_view::npos ? s.size() : tag) - i);
    if (between.find_first_not_of(" \t\r\n") != std::string_view::npos && !count(1))
      return plist_verdict::too_many_nodes;
    if (tag == std::string_view::npos) break;
    i = tag;
    if (!count(1)) return plist_verdict::too_many_nodes;
    const std::string_view rest = s.substr(i);
    bool found;
    if (rest.starts_with("<!--")) {
      found = skip_past("-->", i + 4);
    } else if (rest.starts_with("<![CDATA[")) {
      found = skip_past("]]>", i + 9);
    } else if (rest.starts_with("<?")) {
      found = skip_past("?>", i + 2);
    } else if (rest.starts_with("<!")) {
      found = skip_past(">", i + 2);
    } else {
      const bool closing = rest.starts_with("</");
      if (closing && depth == 0) return plist_verdict::malformed;
      // To the tag's end, past quoted attribute values.
      size_t j = i + 1;
      char quote = 0;
      uint32_t values = 0;
      for (; j < s.size(); ++j) {
        const char c = s[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
          if (++values > limits.max_attributes || !count(1)) return plist_verdict::too_many_nodes;
        } else if (c == '>') {
          break;
        }
      }
      found = j < s.size();
      if (found && closing) {
        --depth;
      } else if (found && s[j - 1] != '/' && ++depth > limits.max_depth) {
        return plist_verdict::too_deep;
      }
      i = j + 1;
    }
    if (!found) return plist_verdict::malformed;
  }
  return plist_verdict::ok;
}

const char* plist_verdict_text(plist_verdict verdict) {
  switch (verdict) {
    case plist_verdict::ok:
      return "ok";
    case plist_verdict::malformed:
      return "malformed";
    case plist_verdict::out_of_range:
      return "offset or reference out of range";
    case plist_verdict::cycle:
      return "reference cycle";
    case plist_verdict::too_deep:
      return "nested too deep";
    case plist_verdict::too_many_nodes:
      return "too many nodes";
    case plist_verdict::too_large:
      return "too many bytes once references are followed";
  }
  return "?";
}

}  // namespace bd_air
