/*
 * Holds the file as a list of sections, each with parallel key and value lists, plus comments kept
 * per section and for the file's head. Callers construct with a path, call read_file to load, then
 * work by name or by index, and call write_file to save. The overloads taking a section name
 * resolve it with find_section and pass the index on, so an unknown name behaves like an index out
 * of range. No lock is taken, so sharing an object between threads needs one outside.
 */
#pragma once
// A configuration file of [sections], key=value lines and ;/# comments, read into memory,
// changed by name or index, and written back. Names match without regard to case.
#include <cstdint>
#include <string>
#include <vector>

namespace wdn {

class ini_t {
 public:
  // Stores the path without opening it; a new object is empty until read_file or an edit fills it.
  explicit ini_t(const std::string& path) : path_(path) {}
  virtual ~ini_t() = default;

  // False when the file can't be opened, when a line starts with an unaccepted byte, or when no
  // section results. Call clear first to replace contents rather than merge into them.
  bool read_file();
  // Replaces the file's contents; false when it can't be opened for writing.
  bool write_file() const;

  int32_t find_section(const std::string& name) const;
  int32_t find_key(int32_t section, const std::string& key) const;
  // Appends even if the name exists and returns the new index.
  int32_t add_section(const std::string& name);
  std::string section_name(int32_t section) const;
  int32_t section_count() const { return int32_t(sections_.size()); }
  int32_t key_count(int32_t section) const;
  int32_t key_count(const std::string& section) const { return key_count(find_section(section)); }
  std::string key_name(int32_t section, int32_t key) const;
  std::string key_name(const std::string& section, int32_t key) const {
    return key_name(find_section(section), key);
  }

  bool set_value_at(int32_t section, int32_t key, const std::string& value);
  bool set_value(const std::string& section, const std::string& key, const std::string& value,
                 bool create = true);
  bool set_int(const std::string& section, const std::string& key, int32_t value,
               bool create = true);
  // Stores two decimals, so 2.345 is kept as 2.35.
  bool set_float(const std::string& section, const std::string& key, double value,
                 bool create = true);
  bool set_formatted(const std::string& section, const std::string& key, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

  // def comes back when either index is out of range; an empty stored value is returned as it is.
  std::string value_at(int32_t section, int32_t key, const std::string& def = "") const;
  std::string get_value(const std::string& section, const std::string& key,
                        const std::string& def = "") const;
  int32_t get_int(const std::string& section, const std::string& key, int32_t def = 0) const;
  double get_float(const std::string& section, const std::string& key, double def = 0) const;
  // scanf-style read of the value; only numeric conversions are accepted (0 otherwise).
  int32_t get_formatted(const std::string& section, const std::string& key, const char* format,
                        ...) const;

  bool delete_key(const std::string& section, const std::string& key);
  bool delete_section(const std::string& section);
  void clear();

  void add_header_comment(const std::string& text) { header_.push_back(text); }
  std::string header_comment(int32_t i) const;
  bool delete_header_comment(int32_t i);
  int32_t header_comment_count() const { return int32_t(header_.size()); }

  int32_t section_comment_count(int32_t section) const;
  int32_t section_comment_count(const std::string& s) const {
    return section_comment_count(find_section(s));
  }
  bool add_section_comment(int32_t section, const std::string& text);
  bool add_section_comment(const std::string& s, const std::string& text) {
    return add_section_comment(find_section(s), text);
  }
  std::string section_comment(int32_t section, int32_t i) const;
  std::string section_comment(const std::string& s, int32_t i) const {
    return section_comment(find_section(s), i);
  }
  bool delete_section_comment(int32_t section, int32_t i);
  bool delete_section_comment(const std::string& s, int32_t i) {
    return delete_section_comment(find_section(s), i);
  }
  bool clear_section_comments(int32_t section);
  bool clear_section_comments(const std::string& s) {
    return clear_section_comments(find_section(s));
  }

 private:
  // keys[i] belongs to values[i], so the two must grow and shrink together; comments has its own
  // count.
  struct section_t {
    std::vector<std::string> keys, values, comments;
  };
  // Guards the index-based calls, and turns the -1 of a failed find_section into a plain refusal.
  bool valid(int32_t s) const { return s >= 0 && size_t(s) < sections_.size(); }
  std::string fold(const std::string& s) const;

  // Picks the case used for comparing names; it does not affect what is stored or written.
  bool fold_upper_ = true;
  std::string path_;
  std::vector<section_t> sections_;
  // names_[i] names sections_[i]; adding or deleting must touch both.
  std::vector<std::string> names_;
  std::vector<std::string> header_;
};

// $WDN_HOME trimmed, with a trailing '/'; empty when unset or blank.
std::string config_home_dir();
std::string file_name_of(const char* path);
// The text after the last dash, extension included; empty without a dash.
std::string name_suffix(const char* text);
int32_t name_suffix_number(const char* text);
// <home>conf/wdn-<suffix>.cfg, or <home>conf/wdn.cfg when the file name has no dash.
std::string config_path(const char* name);
char* trim_in_place(char* text, uint32_t* length);

}  // namespace wdn
