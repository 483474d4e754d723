/*
 * Resolves outputs by name or by host-supplied index and reads their values from an instance
 * block. It also fills one shared static record describing the pins, parameters and outputs, in
 * that order. Output indices are 1-based, so 0 means none. A value comes either from a parameter
 * slot or from a double stored at a byte offset inside the block.
 */
#include "component/outputs.h"

#include <cstdio>
#include <cstring>

#include "component/description_table.h"
#include "component/parameters.h"

namespace quorvel {

int findOutput(const char* name) {
  if (name == nullptr) return 0;
  for (int k = 0; k < kOutputCount; ++k)
    if (std::strcmp(name, outputName(kOutputs[static_cast<std::size_t>(k)])) == 0) return k + 1;
  return 0;
}

int outputIndexFromHost(double argument) {
  std::int32_t truncated;
  if (!truncateToInt32(argument, truncated)) return 0;
  // Only the low 16 bits count: 65537.0 selects 1, while -1.0 becomes 65535, which outputValue
  // then rejects.
  return static_cast<int>(static_cast<std::uint32_t>(truncated) & 0xFFFFu);
}

bool outputValue(const InstanceBlock& block, int outputIndex, double& value) {
  value = 0.0;
  if (outputIndex < 1 || outputIndex > kOutputCount) return false;
  const OutputEntry& entry = kOutputs[static_cast<std::size_t>(outputIndex - 1)];
  // A non-negative parameter index selects a slot; a negative one means the value lives at
  // fieldOffset.
  if (entry.parameter >= 0) {
    value = block.params[entry.parameter].value;
  } else {
    // memcpy reads the double at that byte offset without forming a double pointer into the block.
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(&block) + entry.fieldOffset, sizeof value);
  }
  return true;
}

namespace {

// The one record the host reads; each call writes only the fields of its
// entry's kind, the others keep what the previous call left.
NodeInfo nodeInfo{};

// Text followed by one zero byte; what lies behind it stays as it was.
void writeText(char* field, const char* text) { std::memcpy(field, text, std::strlen(text) + 1); }

}  // namespace

NodeInfo* describeEntry(std::uint32_t index) {
  if (index >= static_cast<std::uint32_t>(kEntryCount)) return nullptr;
  const int i = static_cast<int>(index);
  // Entry indices run through all pins, then all parameters, then all outputs.
  if (i < kFirstParameterEntry) {
    const PinEntry& pin = kPins[static_cast<std::size_t>(i)];
    writeText(nodeInfo.name, pin.name);
    nodeInfo.kind = NodePin;
    writeText(nodeInfo.description, pin.description);
    writeText(nodeInfo.nature, pin.nature);
  } else if (i < kFirstOutputEntry) {
    const ParameterEntry& parameter = kParameters[static_cast<std::size_t>(i - kFirstParameterEntry)];
    writeText(nodeInfo.name, parameter.name);
    nodeInfo.kind = NodeParameter;
    writeText(nodeInfo.description, parameter.description);
    char text[32];
    // For example, a default of 1e-7 is written as "1e-07".
    std::snprintf(text, sizeof text, "%g", parameter.defaultValue);
    writeText(nodeInfo.defaultValue, text);
  } else {
    const OutputEntry& output = kOutputs[static_cast<std::size_t>(i - kFirstOutputEntry)];
    writeText(nodeInfo.name, outputName(output));
    nodeInfo.kind = NodeOutput;
    writeText(nodeInfo.description, outputDescription(output));
  }
  // The same record is returned on every call, so the caller must read it before asking for the
  // next entry.
  return &nodeInfo;
}

}  // namespace quorvel
