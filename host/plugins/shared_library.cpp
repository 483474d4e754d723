/*
 * Opens a shared library by path with dlopen after checking the file with libraryFileProblem,
 * holds the handle until the object is destroyed, and looks up its exports by name. Each failure
 * becomes a PluginError that names the library.
 */
#include "plugins/shared_library.h"

#include <dlfcn.h>

#include "hostside/library_file.h"

namespace qsim {

SharedLibrary::SharedLibrary(const std::string& path, const std::string& what)
    : path_(path.find('/') == std::string::npos ? "./" + path : path) {
  const std::string problem = quorvel::hostside::libraryFileProblem(path_);
  if (!problem.empty()) throw PluginError("cannot load " + what + " " + path_ + ": " + problem);
  // RTLD_NOW resolves every undefined symbol while loading, so a missing dependency fails here and
  // not at a later call into the library.
  handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* reason = dlerror();
    throw PluginError("cannot load " + what + " " + path_ + ": " + (reason != nullptr ? reason : "unknown reason"));
  }
}

SharedLibrary::~SharedLibrary() { dlclose(handle_); }

void* SharedLibrary::symbol(const char* name, const std::string& owner) const {
  void* found = dlsym(handle_, name);
  if (found == nullptr) throw PluginError(owner + ": the library does not export " + name);
  return found;
}

}  // namespace qsim
