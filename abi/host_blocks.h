#pragma once
// Views of the host's locked data block (x, xdot, rhs) and Jacobian block
// (row, column, value and flag arrays). The host chooses every offset and
// may change them between calls, so a view is built afresh in each call.
// Elements are read and written through memcpy: the host's offsets need not
// be aligned, and an 8-byte memcpy compiles to a single move.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "abi/host_interface.h"

namespace quorvel {

class HostVector {
 public:
  explicit HostVector(std::uint8_t* start) : start_(start) {}
  double operator[](int i) const {
    double v;
    std::memcpy(&v, start_ + 8 * i, sizeof v);
    return v;
  }
  void set(int i, double v) const { std::memcpy(start_ + 8 * i, &v, sizeof v); }
  void add(int i, double v) const { set(i, (*this)[i] + v); }

 private:
  std::uint8_t* start_;
};

struct HostVectors {
  HostVector x;
  HostVector xdot;
  HostVector rhs;
};

inline HostVectors bindVectors(std::uint8_t* dataBlock, const HostInstanceRecord& record) {
  return {HostVector(dataBlock + record.xOffset), HostVector(dataBlock + record.xdotOffset),
          HostVector(dataBlock + record.rhsOffset)};
}

struct PatternEntry {
  std::int8_t row;
  std::int8_t column;
  std::uint8_t flags;
};

// The values of one block of the Jacobian entry list, from its first entry
// on. Writing a block through one view computes the block's address once;
// each entry is then a store at a fixed displacement.
class BlockValues {
 public:
  explicit BlockValues(std::uint8_t* first) : first_(first) {}
  void set(int k, double v) const { std::memcpy(first_ + 8 * k, &v, sizeof v); }

 private:
  std::uint8_t* first_;
};

class JacobianArrays {
 public:
  JacobianArrays(std::uint8_t* jacobianBlock, const HostInstanceRecord& record)
      : rows_(jacobianBlock + record.rowOffset),
        columns_(jacobianBlock + record.columnOffset),
        values_(jacobianBlock + record.valueOffset),
        flags_(jacobianBlock + record.flagOffset) {}

  // Row, column and flag bits of entry k. Flags are ORed in: the host hands
  // over zeroed flag bytes and the component never clears a bit.
  void declare(int k, PatternEntry entry) const {
    const std::int32_t row = entry.row;
    const std::int32_t column = entry.column;
    std::memcpy(rows_ + 4 * k, &row, sizeof row);
    std::memcpy(columns_ + 4 * k, &column, sizeof column);
    if (entry.flags != 0) flags_[k] = static_cast<std::uint8_t>(flags_[k] | entry.flags);
  }
  BlockValues valuesFrom(int first) const { return BlockValues(values_ + 8 * static_cast<std::ptrdiff_t>(first)); }
  void setValue(int k, double v) const { valuesFrom(k).set(0, v); }

  std::int32_t row(int k) const { return load32(rows_ + 4 * k); }
  std::int32_t column(int k) const { return load32(columns_ + 4 * k); }
  double value(int k) const {
    double v;
    std::memcpy(&v, values_ + 8 * k, sizeof v);
    return v;
  }
  std::uint8_t flags(int k) const { return flags_[k]; }

 private:
  static std::int32_t load32(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  std::uint8_t* rows_;
  std::uint8_t* columns_;
  std::uint8_t* values_;
  std::uint8_t* flags_;
};

}  // namespace quorvel
