// Reads what a host's loader sees of a 64-bit little-endian ELF shared
// library: dynamic symbols, needed libraries and LOAD segments. Works on
// libraries of any machine, so an arm64 build is checked the same way.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct ElfSymbol {
  std::string name;
  bool defined;
  bool global_or_weak;
  bool weak;  // an undefined weak reference may stay unresolved
};

struct ElfLoadSegment {
  uint64_t align;
  uint64_t offset;
  uint64_t vaddr;
};

struct ElfInfo {
  bool ok = false;
  std::string error;
  uint16_t machine = 0;
  std::vector<ElfSymbol> dynamic_symbols;
  std::vector<std::string> needed;
  std::vector<ElfLoadSegment> loads;
};

ElfInfo read_elf(const std::string& path);
