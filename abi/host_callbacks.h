#pragma once
// The two callbacks the host registers in UDMInit: the only module-wide state
// besides the NodeInfo record of ListNodeInfo2.
#include <cstddef>

#include "abi/host_interface.h"
#include "abi/instance_block.h"

namespace quorvel {

void registerCallbacks(ReportCallback report, HostServiceCallback service);
HostServiceCallback hostService();

// Messages are cut to this many bytes including the terminator.
inline constexpr std::size_t kMessageCapacity = 260;
// Room for the longest run-time notice with an instance name of full length
// and a time printed with 24 significant digits.
inline constexpr std::size_t kLongMessageCapacity = 512;

// Reports a fixed text of the module, cut to the message capacity.
void reportText(Severity level, const char* text);

// Reports "Quorvel - <instance name> : " followed by `format` filled with the
// remaining arguments. The instance name is an argument, never a format.
// `capacity` is the size of the message buffer; longer texts are cut.
void reportInstance(const InstanceBlock& block, Severity level, std::size_t capacity, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

}  // namespace quorvel
