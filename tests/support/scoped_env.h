// Environment variables set for a scope. Each is put back as it was (its
// old value, or unset) when the scope ends, so one case's settings never
// reach the next.
#pragma once

#include <stdlib.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> settings) {
    for (const auto& setting : settings) set(setting.first, setting.second);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->was_set) {
        setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        unsetenv(it->name.c_str());
      }
    }
  }

  void set(const char* name, const std::string& value) {
    bool known = false;
    for (const Saved& saved : saved_) known |= saved.name == name;
    if (!known) {
      const char* old = getenv(name);
      saved_.push_back(Saved{name, old != nullptr, old != nullptr ? old : ""});
    }
    setenv(name, value.c_str(), 1);
  }

 private:
  struct Saved {
    std::string name;
    bool was_set;
    std::string value;
  };
  std::vector<Saved> saved_;
};
