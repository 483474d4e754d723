/*
 * Checks that an ELF or PE library's headers, and the segments or sections they point at, lie
 * within the file. It returns a description of the first part that does not, or an empty string.
 * FileReader reads little- or big-endian fields at any offset after checking the bounds.
 * libraryFileProblem chooses the format from the magic bytes, and the ELF check sets the byte
 * order before it reads any multi-byte field. A file that cannot be opened, or that is in neither
 * format, gives an empty string.
 */
#include "hostside/library_file.h"

#include <cstdint>
#include <cstring>
#include <fstream>

namespace quorvel::hostside {
namespace {

// Reads fixed-size fields of a file at any offset, in the file's byte order.
class FileReader {
 public:
  explicit FileReader(const std::string& path) : in_(path, std::ios::binary) {
    if (in_) {
      in_.seekg(0, std::ios::end);
      // Any read position left here does not matter, because each field read seeks first.
      size_ = static_cast<std::uint64_t>(in_.tellg());
    }
  }
  bool open() const { return static_cast<bool>(in_); }
  std::uint64_t size() const { return size_; }
  bool bigEndian = false;

  // Whether [offset, offset + length) lies within the file, without overflow.
  bool within(std::uint64_t offset, std::uint64_t length) const {
    // The test is written as a subtraction so that a huge length cannot wrap: offset 10 with
    // length 2^64 - 5 would pass a sum test.
    return offset <= size_ && length <= size_ - offset;
  }
  // A field of `bytes` bytes at `offset`; 0 past the end (callers check
  // `within` first).
  std::uint64_t field(std::uint64_t offset, int bytes) {
    unsigned char b[8] = {};
    if (!within(offset, static_cast<std::uint64_t>(bytes))) return 0;
    // This resets any eof or fail state left by an earlier read, which would otherwise make the
    // seek and the read do nothing.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(reinterpret_cast<char*>(b), bytes);
    std::uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) {
      // Little-endian takes bytes from last to first, so the bytes 34 12 give 0x1234.
      const int at = bigEndian ? k : bytes - 1 - k;
      v = (v << 8) | b[at];
    }
    return v;
  }

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
};

std::string range(std::uint64_t offset, std::uint64_t length) {
  return "bytes " + std::to_string(offset) + " to " + std::to_string(offset + length);
}

std::string pastEnd(const std::string& what, std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return "the file is truncated or damaged: " + what + " (" + range(offset, length) + ") lies past its end at " +
         std::to_string(size) + " bytes";
}

std::string elfProblem(FileReader& f) {
  unsigned char ident[6] = {};
  for (int k = 0; k < 6; ++k) ident[k] = static_cast<unsigned char>(f.field(static_cast<std::uint64_t>(k), 1));
  // Byte 4 of e_ident is the class (1 for 32-bit, 2 for 64-bit), and byte 5 is the encoding (1 for
  // little-endian, 2 for big-endian).
  const bool is64 = ident[4] == 2;
  if (ident[4] != 1 && !is64) return "unknown ELF class " + std::to_string(ident[4]);
  if (ident[5] != 1 && ident[5] != 2) return "unknown ELF byte order " + std::to_string(ident[5]);
  f.bigEndian = ident[5] == 2;
  const std::uint64_t headerSize = is64 ? 64 : 52;
  if (!f.within(0, headerSize)) return pastEnd("the ELF header", 0, headerSize, f.size());
  // Offsets of e_phoff, e_shoff, e_phentsize, e_phnum, e_shentsize, e_shnum.
  const int word = is64 ? 8 : 4;
  const std::uint64_t phoff = f.field(is64 ? 32 : 28, word);
  const std::uint64_t shoff = f.field(is64 ? 40 : 32, word);
  const std::uint64_t phentsize = f.field(is64 ? 54 : 42, 2);
  const std::uint64_t phnum = f.field(is64 ? 56 : 44, 2);
  const std::uint64_t shentsize = f.field(is64 ? 58 : 46, 2);
  const std::uint64_t shnum = f.field(is64 ? 60 : 48, 2);
  const std::uint64_t phsize = is64 ? 56 : 32;
  if (phnum == 0) return "the ELF file has no program headers";
  // 0xFFFF is the ELF mark for a count stored in section header zero, which this check does not
  // follow.
  if (phnum == 0xFFFF) return "the ELF file has more program headers than a library loader reads";
  if (phentsize != phsize) return "ELF program headers of " + std::to_string(phentsize) + " bytes";
  // phnum is at most 0xFFFE and phsize at most 56, so the product cannot overflow.
  if (!f.within(phoff, phnum * phsize)) return pastEnd("the program headers", phoff, phnum * phsize, f.size());
  for (std::uint64_t k = 0; k < phnum; ++k) {
    const std::uint64_t at = phoff + k * phsize;
    // p_offset and p_filesz sit at different places in 32-bit and 64-bit program headers.
    const std::uint64_t offset = f.field(at + (is64 ? 8 : 4), word);
    const std::uint64_t filesz = f.field(at + (is64 ? 32 : 16), word);
    if (!f.within(offset, filesz))
      return pastEnd("segment " + std::to_string(k) + " of type " + std::to_string(f.field(at, 4)), offset, filesz,
                     f.size());
  }
  // Both factors are 16-bit fields, so the product fits.
  if (shnum > 0 && !f.within(shoff, shnum * shentsize))
    return pastEnd("the section headers", shoff, shnum * shentsize, f.size());
  return "";
}

std::string peProblem(FileReader& f) {
  if (!f.within(0, 64)) return pastEnd("the MS-DOS header", 0, 64, f.size());
  // The field at 0x3C of the MS-DOS header gives the offset of the PE signature.
  const std::uint64_t pe = f.field(0x3C, 4);
  constexpr std::uint64_t kCoff = 24;  // "PE\0\0" and the COFF file header
  if (!f.within(pe, kCoff)) return pastEnd("the PE header", pe, kCoff, f.size());
  // Read little-endian, the bytes "PE\0\0" give this value; bigEndian stays false for PE.
  if (f.field(pe, 4) != 0x00004550) return "no PE signature at byte " + std::to_string(pe);
  const std::uint64_t sections = f.field(pe + 6, 2);
  // The fields are NumberOfSections at 6 and SizeOfOptionalHeader at 20, counted from the
  // signature.
  const std::uint64_t optionalSize = f.field(pe + 20, 2);
  const std::uint64_t optional = pe + kCoff;
  if (!f.within(optional, optionalSize)) return pastEnd("the optional header", optional, optionalSize, f.size());
  // SizeOfHeaders sits at 60, so only an optional header of at least 64 bytes holds it.
  if (optionalSize >= 64) {
    const std::uint64_t headers = f.field(optional + 60, 4);  // SizeOfHeaders, in PE32 and PE32+ alike
    if (!f.within(0, headers)) return pastEnd("the headers", 0, headers, f.size());
  }
  const std::uint64_t table = optional + optionalSize;
  // Each section header is 40 bytes; sections is 16-bit, so the product fits.
  if (!f.within(table, sections * 40)) return pastEnd("the section table", table, sections * 40, f.size());
  for (std::uint64_t k = 0; k < sections; ++k) {
    const std::uint64_t at = table + 40 * k;
    const std::uint64_t rawSize = f.field(at + 16, 4);
    const std::uint64_t rawOffset = f.field(at + 20, 4);
    // A section with no raw data is skipped, whatever its offset says.
    if (rawSize > 0 && !f.within(rawOffset, rawSize))
      return pastEnd("section " + std::to_string(k), rawOffset, rawSize, f.size());
  }
  return "";
}

}  // namespace

std::string libraryFileProblem(const std::string& path) {
  FileReader f(path);
  if (!f.open()) return "";  // the loader names the cause
  unsigned char magic[4] = {};
  for (int k = 0; k < 4; ++k) magic[k] = static_cast<unsigned char>(f.field(static_cast<std::uint64_t>(k), 1));
  // The bounds checks stop a file shorter than the magic, whose bytes read as zeros, from
  // matching.
  if (f.within(0, 4) && std::memcmp(magic, "\x7f" "ELF", 4) == 0) return elfProblem(f);
  if (f.within(0, 2) && magic[0] == 'M' && magic[1] == 'Z') return peProblem(f);
  return "";
}

}  // namespace quorvel::hostside
