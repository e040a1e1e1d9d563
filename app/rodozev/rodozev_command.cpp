/*
 * Translates between the link's XML commands and plain values. Each command is a single "protocol"
 * element carrying a name, a version and a cmd, with further values as attributes or as "ele"
 * children. parse_command checks a received buffer step by step and stops at the first failure,
 * leaving the reason in the result. The build functions share small helpers that create the root,
 * append values and print the text. Each call works on its own document, and the fixed codec list
 * is the only thing they share.
 */
#include "app/rodozev/rodozev_command.h"

#include <tinyxml2.h>

#include <cstring>

namespace bd_rodozev {

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;
using tinyxml2::XMLPrinter;

// The strings are literals, so the pointer stays valid and must not be freed. A value outside the
// enumerators falls through to "?".
const char* command_error_text(command_error e) {
  switch (e) {
    case command_error::none:
      return "ok";
    case command_error::too_long:
      return "command too long";
    case command_error::no_nul:
      return "command without NUL";
    case command_error::parse_failed:
      return "parse failed";
    case command_error::no_protocol:
      return "can not find protocol";
    case command_error::name_mismatch:
      return "protocol mismatch";
    case command_error::version:
      return "protocol version mismatch";
    case command_error::no_cmd:
      return "no cmd";
    case command_error::no_pwd:
      return "no pwd";
  }
  return "?";
}

namespace {

// "opus;silk;" gives two items but "opus;silk" only "opus", so writers must end each item with the
// separator. Two separators in a row give an empty item, and null text gives an empty list.
std::vector<std::string> split_terminated(const char* text, char sep) {
  std::vector<std::string> items;
  std::string cur;
  for (const char* p = text ? text : ""; *p; ++p) {
    if (*p == sep) {
      items.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  return items;  // text after the last separator is not an item
}

// Compact mode leaves out line breaks and indentation. The text belongs to the printer, so it is
// copied into a string before the printer goes away.
std::string print(XMLDocument& doc) {
  XMLPrinter printer(nullptr, true);
  doc.Print(&printer);
  return std::string(printer.CStr());
}

// The document owns the element, so the returned pointer is good only while doc lives. Callers use
// it to add their own attributes or children.
XMLElement* root(XMLDocument& doc, const char* cmd) {
  XMLElement* p = doc.NewElement("protocol");
  p->SetAttribute("name", "asp");
  p->SetAttribute("ver", 1);
  p->SetAttribute("cmd", cmd);
  doc.InsertEndChild(p);
  return p;
}

// The type of value picks the SetAttribute overload, so numbers and C strings go through the same
// helper. Elements appear in the output in the order of the calls.
template <class V>
XMLElement* add_ele(XMLDocument& doc, XMLElement* parent, const char* name, V value) {
  XMLElement* e = doc.NewElement("ele");
  e->SetAttribute("name", name);
  e->SetAttribute("value", value);
  parent->InsertEndChild(e);
  return e;
}

}  // namespace

// Built on first use and kept until the program ends, so callers may hold the reference. Its order
// is the order build_negotiate announces.
const std::vector<std::string>& local_audio_codecs() {
  static const std::vector<std::string> codecs{"opus", "silk"};
  return codecs;
}

// Without shared audio even an empty client list passes. With it, one exact, case-sensitive match
// is enough, and an empty list fails.
bool audio_codecs_acceptable(bool share_audio, const std::vector<std::string>& client_codecs) {
  if (!share_audio) return true;
  for (const auto& c : client_codecs)
    for (const auto& l : local_audio_codecs())
      if (c == l) return true;
  return false;
}

// The order of the checks decides which error is reported when several things are wrong. The
// length limit comes first, so an oversized buffer is neither scanned nor parsed.
client_command parse_command(const uint8_t* data, size_t length) {
  client_command out;
  if (length > k_max_command_size) {
    out.error = command_error::too_long;
    return out;
  }
  // The search stays within length, so an unterminated buffer is not read past its end. Null data
  // ends up as no_nul too.
  const void* nul = data ? std::memchr(data, 0, length) : nullptr;
  if (!nul) {
    out.error = command_error::no_nul;
    return out;
  }
  // Only the bytes before the first NUL are parsed: for "<a/>", a NUL and three more bytes, length
  // is 8 but text_len is 4.
  const size_t text_len = static_cast<const uint8_t*>(nul) - data;
  XMLDocument doc;
  if (doc.Parse(reinterpret_cast<const char*>(data), text_len) != tinyxml2::XML_SUCCESS) {
    out.error = command_error::parse_failed;
    out.detail = doc.ErrorStr() ? doc.ErrorStr() : "";
    return out;
  }
  XMLElement* p = doc.FirstChildElement("protocol");
  if (!p) {
    out.error = command_error::no_protocol;
    return out;
  }
  const char* name = p->Attribute("name");
  if (!name || std::strcmp(name, "asp") != 0) {
    out.error = command_error::name_mismatch;
    out.detail = name ? name : "";
    return out;
  }
  // Starts at 0 so that a missing attribute fails and is reported as "0". Any version from 1 up is
  // accepted.
  unsigned ver = 0;
  if (p->QueryUnsignedAttribute("ver", &ver) != tinyxml2::XML_SUCCESS || ver < 1) {
    out.error = command_error::version;
    out.detail = std::to_string(ver);
    return out;
  }
  const char* cmd = p->Attribute("cmd");
  if (!cmd) {
    out.error = command_error::no_cmd;
    return out;
  }
  out.cmd = cmd;
  // Commands other than these two return with just their name filled in.
  if (out.cmd == "authenticate") {
    const char* pwd = p->Attribute("pwd");
    if (!pwd) {
      out.error = command_error::no_pwd;
      return out;
    }
    out.pwd = pwd;
  } else if (out.cmd == "negotiate") {
    // Children may come in any order; nameless and unknown ones are skipped. If a setting is
    // repeated, the later value replaces the earlier one.
    for (XMLElement* e = p->FirstChildElement(); e; e = e->NextSiblingElement()) {
      const char* en = e->Attribute("name");
      if (!en) continue;
      const std::string n = en;
      if (std::strcmp(e->Name(), "ele") == 0) {
        if (n == "share audio") {
          int v = 0;
          e->QueryIntAttribute("value", &v);
          // Only 1 turns sharing on; v starts at 0, so a missing or non-numeric value turns it
          // off.
          out.share_audio = v == 1;
        } else if (n == "as profile") {
          // A failed query leaves the output untouched, so as_profile keeps what it held before.
          // The device fields below behave the same way.
          e->QueryIntAttribute("value", &out.as_profile);
        } else if (n == "audio codec") {
          out.audio_codecs = split_terminated(e->Attribute("value"), ';');
        }
      } else if (std::strcmp(e->Name(), "node") == 0 && n == "device info") {
        for (XMLElement* d = e->FirstChildElement("ele"); d; d = d->NextSiblingElement("ele")) {
          const char* dn = d->Attribute("name");
          if (!dn) continue;
          if (std::strcmp(dn, "cpu num") == 0) d->QueryIntAttribute("value", &out.cpu_num);
          if (std::strcmp(dn, "cpu freqx100") == 0)
            d->QueryIntAttribute("value", &out.cpu_freq_x100);
          if (std::strcmp(dn, "hw info type") == 0)
            d->QueryIntAttribute("value", &out.hw_info_type);
        }
      }
    }
  }
  return out;
}

// Uses the same layout that parse_command reads: device values nested in a "device info" node, the
// rest directly under the root.
std::string build_negotiate(int32_t cpu_num, int32_t cpu_freq_x100, int32_t hw_info_type) {
  XMLDocument doc;
  XMLElement* p = root(doc, "negotiate");
  XMLElement* node = doc.NewElement("node");
  node->SetAttribute("name", "device info");
  p->InsertEndChild(node);
  add_ele(doc, node, "cpu num", cpu_num);
  add_ele(doc, node, "cpu freqx100", cpu_freq_x100);
  add_ele(doc, node, "hw info type", hw_info_type);
  add_ele(doc, p, "as profile", 2);
  std::string codecs;
  // Gives "opus;silk;". The last semicolon is needed, or split_terminated would lose the final
  // codec.
  for (const auto& c : local_audio_codecs()) codecs += c + ";";
  add_ele(doc, p, "audio codec", codecs.c_str());
  return print(doc);
}

std::string build_authenticate(bool again) {
  XMLDocument doc;
  // parse_command rejects an authenticate that has no pwd attribute, so it must be written.
  root(doc, again ? "reauthenticate" : "authenticate")->SetAttribute("pwd", "");
  return print(doc);
}

std::string build_welcome(const welcome_info& w) {
  XMLDocument doc;
  XMLElement* p = root(doc, "welcome");
  add_ele(doc, p, "data ip", "");
  add_ele(doc, p, "data port", static_cast<unsigned>(w.data_port));
  add_ele(doc, p, "bind token", w.token.c_str());
  add_ele(doc, p, "asdata ssrc", w.screen_ssrc);
  add_ele(doc, p, "adata ssrc", w.audio_ssrc);
  add_ele(doc, p, "as profile", w.as_profile);
  // Each number ends with a comma, so 1920 by 1080 becomes "1920,1080,".
  const std::string size = std::to_string(w.width) + "," + std::to_string(w.height) + ",";
  add_ele(doc, p, "srn rsln", size.c_str());
  return print(doc);
}

// A null reason is written as an empty attribute, so the attribute is present either way.
std::string build_bye(const char* reason) {
  XMLDocument doc;
  root(doc, "bye")->SetAttribute("reason", reason ? reason : "");
  return print(doc);
}

std::string build_monitor(int cpu) {
  XMLDocument doc;
  // The reading goes into an "ele" child, unlike the reason of a bye, which sits on the root.
  add_ele(doc, root(doc, "monitor"), "cpu", cpu);
  return print(doc);
}

}  // namespace bd_rodozev
