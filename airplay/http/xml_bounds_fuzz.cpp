// XML bodies through the bounds, and what passes them through the XML parser: the document it
// builds never holds more nodes, attributes per element or levels than the bounds allow.
#include "airplay/http/plist_bounds.h"

#include <tinyxml2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct tally {
  uint64_t nodes = 0;
  uint32_t depth = 0;
  bool attributes_over = false;
};

void walk(const tinyxml2::XMLNode* first, uint32_t depth, const bd_air::plist_limits& limits,
          tally& t) {
  // An explicit stack: a deep document must not take this walk's stack either.
  std::vector<std::pair<const tinyxml2::XMLNode*, uint32_t>> todo;
  if (first) todo.emplace_back(first, depth);
  while (!todo.empty()) {
    auto [node, level] = todo.back();
    todo.pop_back();
    ++t.nodes;
    if (const tinyxml2::XMLElement* e = node->ToElement()) {
      // Nesting is what elements with content make; an empty leaf adds no level to unwind.
      if (e->FirstChild() && level > t.depth) t.depth = level;
      uint32_t n = 0;
      for (const tinyxml2::XMLAttribute* a = e->FirstAttribute(); a; a = a->Next()) ++n;
      t.nodes += n;
      if (n > limits.max_attributes) t.attributes_over = true;
    }
    if (node->NextSibling()) todo.emplace_back(node->NextSibling(), level);
    if (node->FirstChild()) todo.emplace_back(node->FirstChild(), level + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const bd_air::plist_limits limits;
  if (bd_air::check_xml_plist(text, size, limits) != bd_air::plist_verdict::ok) return 0;
  const std::string copy(text, size);
  tinyxml2::XMLDocument doc;
  if (doc.Parse(copy.c_str(), copy.size()) != tinyxml2::XML_SUCCESS) return 0;
  tally t;
  walk(doc.FirstChild(), 1, limits, t);
  if (t.nodes > limits.max_nodes || t.depth > limits.max_depth || t.attributes_over) abort();
  return 0;
}
