#pragma once
// A plug-in as its host sees it: the five exports and the global memory in
// which the host allocates the instance's blocks, all as function pointers.
// They come from a library loaded at run time (the checker, the listing) or
// from the plug-in linked into the program (the test suite).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "abi/host_interface.h"

namespace quorvel::testing {

using InitFunction = std::int32_t(QUORVEL_CALL*)(ReportCallback, HostServiceCallback, InitInfo*);
using IntFunction = std::int32_t(QUORVEL_CALL*)();
using ListFunction = NodeInfo*(QUORVEL_CALL*)(std::uint32_t);
using MainFunction = std::int32_t(QUORVEL_CALL*)(std::int32_t, char*, double*, double*, GlobalHandle, GlobalHandle);

// Movable, zero-initialised blocks with lock counts: Windows' GlobalAlloc
// family, elsewhere the project's stand-in.
struct GlobalMemoryApi {
  GlobalHandle (*allocate)(std::size_t bytes);  // 0 when no memory
  void* (*lock)(GlobalHandle handle);
  void (*unlock)(GlobalHandle handle);
  unsigned (*lockCount)(GlobalHandle handle);
  void (*release)(GlobalHandle handle);
};

struct PluginApi {
  InitFunction init = nullptr;         // UDMInit
  IntFunction version = nullptr;       // GetVersionNumber
  IntFunction modelOptions = nullptr;  // UDCmodelOpt
  ListFunction list = nullptr;         // ListNodeInfo2
  MainFunction main = nullptr;         // UDMMain
  GlobalMemoryApi memory{};
};

inline constexpr const char* kExportNames[5] = {"UDMInit", "GetVersionNumber", "UDCmodelOpt", "ListNodeInfo2",
                                                "UDMMain"};

// Windows' own global memory, or the stand-in this program is linked with.
GlobalMemoryApi systemGlobalMemory();

// Loads the library at `path` (LoadLibrary or dlopen) and takes the five
// exports by name; the library stays loaded. Exports it lacks stay null and
// are listed in `missing`. On other systems than Windows the global-memory
// functions are taken from the library and its dependencies where they are
// found there. Returns an empty text, or why the library cannot be loaded.
std::string loadPlugin(const std::string& path, PluginApi& api, std::vector<std::string>& missing);

// The plug-in that a TestHost drives when none is named.
void setDefaultPlugin(const PluginApi& api);
const PluginApi& defaultPlugin();

// Where the host sends what it finds wrong in the plug-in's answers (lock
// counts not restored, a service call out of order). The default prints to
// standard error.
using FailureHandler = void (*)(const std::string& what);
void setFailureHandler(FailureHandler handler);
void hostFailure(const std::string& what);

// Told of every UDMMain call before it is made (the call type); none by
// default. quorvel-check names the call in which a plug-in crashed or hung.
using CallObserver = void (*)(std::int32_t callType);
void setCallObserver(CallObserver observer);
void observeCall(std::int32_t callType);

}  // namespace quorvel::testing
