/*
 * Keeps the host's report and service callbacks in module-wide variables set by registerCallbacks;
 * both report functions format into a stack buffer and pass it to the report callback, and they do
 * nothing while no report callback is registered.
 */
#include "abi/host_callbacks.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace quorvel {
namespace {
ReportCallback reportCallback = nullptr;
HostServiceCallback serviceCallback = nullptr;
}  // namespace

void registerCallbacks(ReportCallback report, HostServiceCallback service) {
  reportCallback = report;
  serviceCallback = service;
}

HostServiceCallback hostService() { return serviceCallback; }

void reportText(Severity level, const char* text) {
  if (reportCallback == nullptr) return;
  char buffer[kMessageCapacity];
  // snprintf cuts the text to kMessageCapacity - 1 bytes and terminates it.
  std::snprintf(buffer, sizeof buffer, "%s", text);
  reportCallback(level, buffer);
}

void reportInstance(const InstanceBlock& block, Severity level, std::size_t capacity, const char* format, ...) {
  if (reportCallback == nullptr) return;
  // The name buffer is terminated within its capacity by FetchInstanceName;
  // strnlen keeps a block that never saw Initialize safe as well.
  const std::size_t nameLength = strnlen(block.instanceName, sizeof block.instanceName);
  char buffer[kLongMessageCapacity];
  // A caller's capacity beyond the local buffer is clamped to 512 bytes.
  if (capacity > sizeof buffer) capacity = sizeof buffer;
  int used = std::snprintf(buffer, capacity, "Quorvel - %.*s : ", static_cast<int>(nameLength), block.instanceName);
  // If the prefix alone fills the capacity, the formatted part is dropped and the cut prefix is
  // reported.
  if (used >= 0 && static_cast<std::size_t>(used) < capacity) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer + used, capacity - static_cast<std::size_t>(used), format, args);
    va_end(args);
  }
  reportCallback(level, buffer);
}

}  // namespace quorvel
