/*
 * Loads a plug-in library at run time, binding its five exports and its global-memory functions
 * into a PluginApi. It also keeps process-wide settings shared by the test host: the default
 * plug-in, the failure handler and the call observer. loadPlugin resets the api and fills in the
 * system memory functions. On systems other than Windows, it then swaps those for the library's
 * GlobalAlloc family when all five are found. hostFailure and observeCall forward to whatever was
 * last set.
 */
#include "plugin_api.h"

#include <cstdio>

#include "host_memory.h"
#include "hostside/library_file.h"
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace quorvel::testing {
namespace {

PluginApi& defaultApi() {
  // A function-local static is built on first use, so setDefaultPlugin works even when called from
  // another file's static initialisation.
  static PluginApi api;
  return api;
}

void printFailure(const std::string& what) { std::fprintf(stderr, "host: %s\n", what.c_str()); }
// setFailureHandler swaps this, and a null handler puts printFailure back, so hostFailure never
// calls through a null pointer.
FailureHandler failureHandler = printFailure;
CallObserver callObserver = nullptr;

#if !defined(_WIN32)
// The stand-in's functions as a loaded library provides them.
struct LoadedMemory {
  // These are file-level rather than captured so that the captureless lambdas below can convert to
  // the plain function pointers GlobalMemoryApi holds. Every loadPlugin call overwrites them, so
  // all loaded apis share the last library's functions.
  GlobalHandle (*alloc)(unsigned, std::size_t) = nullptr;
  void* (*lock)(GlobalHandle) = nullptr;
  int (*unlock)(GlobalHandle) = nullptr;
  unsigned (*flags)(GlobalHandle) = nullptr;
  GlobalHandle (*free)(GlobalHandle) = nullptr;
} loaded;

template <typename F>
void take(void* library, const char* name, F& to) {
  // F is the function-pointer type of the member being filled; a name dlsym cannot find leaves it
  // null.
  to = reinterpret_cast<F>(dlsym(library, name));
}
#endif

}  // namespace

GlobalMemoryApi systemGlobalMemory() {
  return {memory::allocate, memory::lock, memory::unlock, memory::lockCount, memory::release};
}

std::string loadPlugin(const std::string& path, PluginApi& api, std::vector<std::string>& missing) {
  // Resetting first means every early return leaves null exports, system memory and an empty
  // missing list.
  api = PluginApi{};
  api.memory = systemGlobalMemory();
  missing.clear();
  const std::string problem = hostside::libraryFileProblem(path);
  if (!problem.empty()) return problem;
#if defined(_WIN32)
  HMODULE library = LoadLibraryA(path.c_str());
  if (library == nullptr) return "LoadLibrary failed with error " + std::to_string(GetLastError());
  auto symbol = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(library, name)); };
#else
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    return reason != nullptr ? reason : "dlopen failed";
  }
  auto symbol = [&](const char* name) { return dlsym(library, name); };
  take(library, "GlobalAlloc", loaded.alloc);
  take(library, "GlobalLock", loaded.lock);
  take(library, "GlobalUnlock", loaded.unlock);
  take(library, "GlobalFlags", loaded.flags);
  take(library, "GlobalFree", loaded.free);
  // The library's memory functions are used only when all five resolve; otherwise the system ones
  // set above stay.
  if (loaded.alloc && loaded.lock && loaded.unlock && loaded.flags && loaded.free) {
    api.memory = {[](std::size_t bytes) { return loaded.alloc(kGmemMoveable | kGmemZeroInit, bytes); },
                  [](GlobalHandle h) { return loaded.lock(h); }, [](GlobalHandle h) { loaded.unlock(h); },
                  [](GlobalHandle h) { return h == 0 ? 0u : loaded.flags(h) & kGmemLockCount; },
                  [](GlobalHandle h) { loaded.free(h); }};
  }
#endif
  // Index k matches kExportNames[k]. An absent export stays null in api, yet the function still
  // returns an empty text, so callers must check missing.
  void* found[5];
  for (int k = 0; k < 5; ++k) {
    found[k] = symbol(kExportNames[k]);
    if (found[k] == nullptr) missing.emplace_back(kExportNames[k]);
  }
  api.init = reinterpret_cast<InitFunction>(found[0]);
  api.version = reinterpret_cast<IntFunction>(found[1]);
  api.modelOptions = reinterpret_cast<IntFunction>(found[2]);
  api.list = reinterpret_cast<ListFunction>(found[3]);
  api.main = reinterpret_cast<MainFunction>(found[4]);
  return "";
}

void setDefaultPlugin(const PluginApi& api) { defaultApi() = api; }
const PluginApi& defaultPlugin() { return defaultApi(); }

void setFailureHandler(FailureHandler handler) { failureHandler = handler != nullptr ? handler : printFailure; }
void hostFailure(const std::string& what) { failureHandler(what); }

void setCallObserver(CallObserver observer) { callObserver = observer; }
void observeCall(std::int32_t callType) {
  if (callObserver != nullptr) callObserver(callType);
}

}  // namespace quorvel::testing
