#pragma once
// Typed lookups in an ini-style configuration file. Names are "section:key", matched without
// regard to case; every lookup falls back to its default when the file is missing or unreadable
// or the name is absent.

#include <cstdio>
#include <string>

struct _dictionary_;

namespace ns_util {

class qrtCCfgParserBasic {
 public:
  qrtCCfgParserBasic();                           // empty configuration
  explicit qrtCCfgParserBasic(const char* path);  // loaded from a file
  virtual ~qrtCCfgParserBasic();
  qrtCCfgParserBasic(const qrtCCfgParserBasic&) = delete;
  qrtCCfgParserBasic& operator=(const qrtCCfgParserBasic&) = delete;

  bool loaded() const { return dict_ != nullptr; }
  bool from_file() const { return from_file_; }

  // Integers in decimal, 0x hexadecimal or 0-prefixed octal (strtol base 0).
  int GetInt(const char* name, int def) const;
  std::string GetString(const char* name, const std::string& def) const;
  double GetDouble(const char* name, double def) const;
  void Set(const char* name, const char* value);
  // The whole configuration in ini form.
  void Dump(FILE* out) const;

 private:
  const char* Find(const char* name) const;

  _dictionary_* dict_ = nullptr;
  bool from_file_ = false;
};

}  // namespace ns_util
