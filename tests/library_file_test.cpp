// The headers of a library file against its size, on small images built
// here: both ELF classes and byte orders, and PE, each whole and with one
// part past the end.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "hostside/library_file.h"

namespace {

struct Image {
  std::vector<unsigned char> bytes;
  bool bigEndian = false;
  void put(std::size_t at, std::uint64_t v, int width) {
    if (bytes.size() < at + static_cast<std::size_t>(width)) bytes.resize(at + static_cast<std::size_t>(width));
    for (int k = 0; k < width; ++k) {
      const int shift = 8 * (bigEndian ? width - 1 - k : k);
      bytes[at + static_cast<std::size_t>(k)] = static_cast<unsigned char>(v >> shift);
    }
  }
};

// One program header for a segment of `segmentBytes` from offset 0, and
// `sections` section headers of 64 bytes announced at the image's end.
Image elf(bool is64, bool bigEndian, std::uint64_t segmentBytes, int sections = 0) {
  Image i;
  i.bigEndian = bigEndian;
  const std::size_t header = is64 ? 64 : 52, ph = is64 ? 56 : 32;
  i.bytes.assign(header + ph, 0);
  i.bytes[0] = 0x7f;
  i.bytes[1] = 'E';
  i.bytes[2] = 'L';
  i.bytes[3] = 'F';
  i.bytes[4] = is64 ? 2 : 1;
  i.bytes[5] = bigEndian ? 2 : 1;
  const int word = is64 ? 8 : 4;
  i.put(is64 ? 32 : 28, header, word);              // e_phoff
  i.put(is64 ? 40 : 32, header + ph, word);         // e_shoff
  i.put(is64 ? 54 : 42, ph, 2);                     // e_phentsize
  i.put(is64 ? 56 : 44, 1, 2);                      // e_phnum
  i.put(is64 ? 58 : 46, 64, 2);                     // e_shentsize
  i.put(is64 ? 60 : 48, static_cast<std::uint64_t>(sections), 2);
  i.put(header, 1, 4);                              // PT_LOAD
  i.put(header + (is64 ? 32 : 16), segmentBytes, word);
  return i;
}

// A PE image with one section of `rawBytes` right after the section table.
Image pe(std::uint64_t rawBytes) {
  Image i;
  i.bytes.assign(64, 0);
  i.bytes[0] = 'M';
  i.bytes[1] = 'Z';
  i.put(0x3C, 64, 4);
  i.put(64, 0x00004550, 4);  // "PE\0\0"
  i.put(64 + 6, 1, 2);       // one section
  i.put(64 + 20, 224, 2);    // optional header of a PE32 image
  i.put(88 + 60, 312, 4);    // SizeOfHeaders
  const std::size_t table = 88 + 224;
  i.put(table + 16, rawBytes, 4);
  i.put(table + 20, table + 40, 4);
  i.bytes.resize(table + 40 + 16);
  return i;
}

struct Case {
  const char* what;
  Image image;
  const char* problem;  // in the answer; "" for none
};

TEST(LibraryFile, HeadersAgainstTheFileSize) {
  Image cutPe = pe(16);
  cutPe.bytes.resize(100);
  Image cutElf = elf(true, false, 120);
  cutElf.bytes.resize(100);
  const Case cases[] = {
      {"ELF64, whole", elf(true, false, 120), ""},
      {"ELF64, segment past the end", elf(true, false, 4096), "segment 0 of type 1 (bytes 0 to 4096)"},
      {"ELF64, program headers cut", cutElf, "the program headers"},
      {"ELF32 big-endian, whole", elf(false, true, 84), ""},
      {"ELF32 big-endian, segment past the end", elf(false, true, 85), "segment 0"},
      {"ELF32, section headers past the end", elf(false, false, 84, 2), "the section headers"},
      {"PE, whole", pe(16), ""},
      {"PE, section past the end", pe(4096), "section 0"},
      {"PE, optional header cut", cutPe, "the optional header"},
      {"not a library", Image{{'h', 'e', 'l', 'l', 'o'}}, ""},
  };
  const auto path = std::filesystem::temp_directory_path() /
                    ("quorvel-library-file-test-" + std::to_string(std::random_device{}()) + ".bin");
  for (const Case& c : cases) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(c.image.bytes.data()), static_cast<std::streamsize>(c.image.bytes.size()));
    const std::string problem = quorvel::hostside::libraryFileProblem(path.string());
    if (c.problem[0] == '\0') {
      EXPECT_EQ(problem, "") << c.what;
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << c.what << ": " << problem;
      EXPECT_NE(problem.find("truncated"), std::string::npos) << c.what << ": " << problem;
    }
  }
  std::filesystem::remove(path);
}

}  // namespace
