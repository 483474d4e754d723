#pragma once
// A shared library opened with dlopen for the life of the object. A path
// without a folder is taken in the current folder: the loader's search
// path would find a system library of the same name instead.
#include <stdexcept>
#include <string>

namespace qsim {

// A library that cannot be loaded or used: quorvel-sim's exit code 2.
class PluginError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SharedLibrary {
 public:
  // Throws PluginError "cannot load <what> <path>: <reason>", also for a
  // file whose headers promise more than it holds (a truncated copy).
  SharedLibrary(const std::string& path, const std::string& what);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // As opened: a bare name with "./" in front.
  const std::string& path() const { return path_; }

  // The export `name`; throws PluginError "<owner>: the library does not
  // export <name>" when there is none.
  template <typename F>
  F resolve(const char* name, const std::string& owner) const {
    return reinterpret_cast<F>(symbol(name, owner));
  }

 private:
  void* symbol(const char* name, const std::string& owner) const;

  std::string path_;
  void* handle_ = nullptr;
};

}  // namespace qsim
