/*
 * Wraps an iniparser dictionary and turns its text values into numbers and strings. Each lookup
 * takes one process-wide mutex, gets the raw text through Find, and converts or copies it before
 * the lock is released. A null dictionary stands for a configuration that did not load: lookups
 * then give their defaults, and Set and Dump do nothing.
 */
#include "codec/vpp/util/qrt_cfg_parser.h"

#include <iniparser/iniparser.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace ns_util {

namespace {
// The library's lookups are not documented as thread-safe; serialise them process-wide.
std::mutex& IniMutex() {
  // A function-local static is built on first use, so objects created during static initialisation
  // also find a ready mutex.
  static std::mutex m;
  return m;
}
}  // namespace

qrtCCfgParserBasic::qrtCCfgParserBasic() : dict_(dictionary_new(0)) {}

// from_file_ is true even when the path is null or loading fails; loaded() tells whether there is
// a dictionary.
qrtCCfgParserBasic::qrtCCfgParserBasic(const char* path) : from_file_(true) {
  if (!path) return;
  std::lock_guard<std::mutex> lock(IniMutex());
  dict_ = iniparser_load(path);
}

qrtCCfgParserBasic::~qrtCCfgParserBasic() {
  if (dict_) iniparser_freedict(dict_);
}

// Callers hold the mutex, which is not recursive, so Find must not lock it again. The pointer
// returned belongs to the dictionary.
const char* qrtCCfgParserBasic::Find(const char* name) const {
  if (!dict_ || !name) return nullptr;
  return iniparser_getstring(dict_, name, nullptr);
}

int qrtCCfgParserBasic::GetInt(const char* name, int def) const {
  std::lock_guard<std::mutex> lock(IniMutex());
  const char* v = Find(name);
  // The default covers absent names only; text that is no number gives 0.
  return v ? static_cast<int>(std::strtol(v, nullptr, 0)) : def;
}

std::string qrtCCfgParserBasic::GetString(const char* name, const std::string& def) const {
  std::lock_guard<std::mutex> lock(IniMutex());
  const char* v = Find(name);
  return v ? std::string(v) : def;
}

double qrtCCfgParserBasic::GetDouble(const char* name, double def) const {
  std::lock_guard<std::mutex> lock(IniMutex());
  const char* v = Find(name);
  return v ? std::atof(v) : def;
}

void qrtCCfgParserBasic::Set(const char* name, const char* value) {
  if (!dict_ || !name) return;
  std::lock_guard<std::mutex> lock(IniMutex());
  // A key of a section that does not exist yet gets its section, so that Dump lists it.
  if (const char* colon = std::strchr(name, ':')) {
    // For "enc:qp" this is "enc"; iniparser marks a section by an entry without a colon.
    const std::string section(name, colon);
    if (!iniparser_find_entry(dict_, section.c_str()))
      iniparser_set(dict_, section.c_str(), nullptr);
  }
  iniparser_set(dict_, name, value);
}

void qrtCCfgParserBasic::Dump(FILE* out) const {
  if (!dict_ || !out) return;
  std::lock_guard<std::mutex> lock(IniMutex());
  const int sections = iniparser_getnsec(dict_);
  if (sections < 1) {
    // Unused slots have a null key and are skipped.
    for (ssize_t i = 0; i < dict_->size; ++i)
      if (dict_->key[i])
        std::fprintf(out, "%s = %s\n", dict_->key[i], dict_->val[i] ? dict_->val[i] : "");
    return;
  }
  for (int s = 0; s < sections; ++s) {
    const char* sec = iniparser_getsecname(dict_, s);
    if (!sec) continue;
    std::fprintf(out, "\n[%s]\n", sec);
    const int n = iniparser_getsecnkeys(dict_, sec);
    if (n <= 0) continue;
    std::vector<const char*> keys(static_cast<size_t>(n));
    if (!iniparser_getseckeys(dict_, sec, keys.data())) continue;
    // Keys come back as "enc:qp", so four characters are skipped to print "qp".
    const size_t prefix = std::strlen(sec) + 1;
    for (const char* k : keys) {
      const char* v = iniparser_getstring(dict_, k, nullptr);
      std::fprintf(out, "%-30s = %s\n", std::strlen(k) >= prefix ? k + prefix : k, v ? v : "");
    }
  }
  std::fprintf(out, "\n");
}

}  // namespace ns_util
