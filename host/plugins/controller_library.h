#pragma once
// A controller library (include/quorvel_controller.h): its four exports,
// checked when it is loaded, and the instances it creates.
#include <string>
#include <vector>

#include "include/quorvel_controller.h"
#include "plugins/shared_library.h"

namespace qsim {

class ControllerLibrary {
 public:
  // Loads the library and checks its exports and its version; throws
  // PluginError.
  explicit ControllerLibrary(const std::string& path);

  const std::string& path() const { return library_.path(); }

 private:
  friend class ControllerInstance;
  SharedLibrary library_;
  QuorvelControllerCreateFunction create_ = nullptr;
  QuorvelControllerStepFunction step_ = nullptr;
  QuorvelControllerReleaseFunction release_ = nullptr;
};

// An instance, released with the object.
class ControllerInstance {
 public:
  // Throws std::runtime_error with the controller's message when create
  // returns NULL.
  ControllerInstance(const ControllerLibrary& library, const std::vector<std::string>& names,
                     const std::vector<double>& values, int inputs, int outputs);
  ~ControllerInstance();
  ControllerInstance(const ControllerInstance&) = delete;
  ControllerInstance& operator=(const ControllerInstance&) = delete;

  // One tick; empty on success, else the code and the controller's message.
  std::string step(double time, const double* inputs, double* outputs);

 private:
  const ControllerLibrary& library_;
  QuorvelController* instance_ = nullptr;
};

}  // namespace qsim
