/*
 * Loads a controller library, refuses it unless every export resolves and its version function
 * reports the interface version this host was built for, and wraps each instance it creates. A
 * ControllerInstance borrows the library's function pointers, so the ControllerLibrary must
 * outlive it.
 */
#include "plugins/controller_library.h"

#include <stdexcept>

namespace qsim {

namespace {

// What a controller writes into the caller's buffer, whatever it did to
// the last byte; "(no message)" for nothing.
class MessageBuffer {
 public:
  char* data() { return text_; }
  std::size_t size() const { return sizeof text_; }
  std::string text() {
    // Zeroing the last of the 512 bytes ends the string even when the controller filled the buffer
    // without a terminator, so the text has at most 511 characters.
    text_[sizeof text_ - 1] = '\0';
    return text_[0] != '\0' ? std::string(text_) : "(no message)";
  }

 private:
  char text_[512] = {};
};

}  // namespace

ControllerLibrary::ControllerLibrary(const std::string& path) : library_(path, "controller library") {
  const auto version = library_.resolve<QuorvelControllerVersionFunction>("quorvel_controller_version", path);
  create_ = library_.resolve<QuorvelControllerCreateFunction>("quorvel_controller_create", path);
  step_ = library_.resolve<QuorvelControllerStepFunction>("quorvel_controller_step", path);
  release_ = library_.resolve<QuorvelControllerReleaseFunction>("quorvel_controller_release", path);
  // All four exports are resolved before the version is asked, so a missing export is reported
  // ahead of a version mismatch.
  const int built = version();
  if (built != QUORVEL_CONTROLLER_VERSION)
    throw PluginError(path + ": the library was built for controller interface version " + std::to_string(built) +
                      "; this quorvel-sim takes version " + std::to_string(QUORVEL_CONTROLLER_VERSION));
}

ControllerInstance::ControllerInstance(const ControllerLibrary& library, const std::vector<std::string>& names,
                                       const std::vector<double>& values, int inputs, int outputs)
    : library_(library) {
  std::vector<const char*> pointers;
  // The pointer array lives only for the create call; names.size() is the one count passed for
  // both names and values.
  for (const auto& name : names) pointers.push_back(name.c_str());
  MessageBuffer message;
  instance_ = library.create_(static_cast<int>(names.size()), pointers.data(), values.data(), inputs, outputs,
                              message.data(), message.size());
  if (instance_ == nullptr) throw std::runtime_error(message.text());
}

ControllerInstance::~ControllerInstance() { library_.release_(instance_); }

std::string ControllerInstance::step(double time, const double* inputs, double* outputs) {
  MessageBuffer message;
  const int code = library_.step_(instance_, time, inputs, outputs, message.data(), message.size());
  if (code == 0) return "";
  // A code of 3 with the message "bad input" gives "returned 3: bad input"; an empty buffer gives
  // "(no message)" after the code.
  return "returned " + std::to_string(code) + ": " + message.text();
}

}  // namespace qsim
