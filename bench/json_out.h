// A small streaming JSON writer for the raw results: the commas and the
// nesting are its business, the caller names keys and values.
#pragma once

#include <math.h>
#include <stdio.h>

#include <string>
#include <type_traits>
#include <vector>

// Writes JSON straight to a borrowed FILE, which it never closes. Keys, values and opening
// brackets first go through comma(), where two flags decide on the separator: first_ drops it
// after an opening bracket, after_key_ between a key and its value. The caller must balance the
// brackets and give each object value a key, as nothing checks this.
class JsonOut {
 public:
  explicit JsonOut(FILE* f) : f_(f) {}

  JsonOut& key(const char* k) {
    comma();
    fprintf(f_, "\"%s\": ", k);
    after_key_ = true;
    return *this;
  }
  JsonOut& open_object() { return open('{'); }
  JsonOut& open_array() { return open('['); }
  JsonOut& close_object() { return close('}'); }
  JsonOut& close_array() { return close(']'); }

  JsonOut& num(double v) {
    comma();
    // JSON has no NaN or infinity, so those become null.
    if (isfinite(v))
      fprintf(f_, "%.10g", v);
    else
      fputs("null", f_);
    return *this;
  }
  JsonOut& boolean(bool v) {
    comma();
    fputs(v ? "true" : "false", f_);
    return *this;
  }
  JsonOut& str(const std::string& s) {
    comma();
    fputc('"', f_);
    for (char c : s) {
      if (c == '"' || c == '\\')
        fprintf(f_, "\\%c", c);
      else if (static_cast<unsigned char>(c) < 0x20)
        fprintf(f_, "\\u%04x", c);
      else
        fputc(c, f_);
    }
    fputc('"', f_);
    return *this;
  }
  // Text that already is JSON (Google Benchmark's report).
  JsonOut& raw(const std::string& json) {
    comma();
    fputs(json.empty() ? "null" : json.c_str(), f_);
    return *this;
  }
  template <typename T>
  JsonOut& nums(const std::vector<T>& values) {
    open_array();
    for (const T& v : values) num(static_cast<double>(v));
    return close_array();
  }
  template <typename T>
  JsonOut& field(const char* k, const T& v) {
    key(k);
    // bool is arithmetic too, so it is tested first; otherwise true would print as 1.
    if constexpr (std::is_same_v<T, bool>)
      return boolean(v);
    else if constexpr (std::is_arithmetic_v<T>)
      return num(static_cast<double>(v));
    else
      return str(v);
  }

 private:
  JsonOut& open(char c) {
    comma();
    fputc(c, f_);
    first_ = true;
    return *this;
  }
  JsonOut& close(char c) {
    fputc(c, f_);
    // The closed container is itself an element of its parent, so the next sibling needs a comma.
    // This spares a stack of levels.
    first_ = false;
    return *this;
  }
  void comma() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_) fputs(", ", f_);
    first_ = false;
  }

  FILE* f_;
  bool first_ = true;
  bool after_key_ = false;
};
