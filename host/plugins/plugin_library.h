#pragma once
// A plug-in library loaded with dlopen, its description as ListNodeInfo2
// reports it, and the instances the host drives through UDMMain.
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "abi/host_interface.h"
#include "hostside/description.h"
#include "plugins/shared_library.h"

namespace qsim {

using Description = quorvel::hostside::Description;

// What the host answers through the service callback and where reports go.
// One object is active while the host calls into a plug-in.
class HostServices {
 public:
  virtual ~HostServices() = default;
  virtual void report(int level, const char* text) = 0;
  // Mode 0: reference numbers of a text; false when the host cannot resolve it.
  virtual bool lookup(const char* text, double refs[2]) = 0;
  virtual double value(double ref1, double ref2) = 0;
  virtual double characteristic(double ref1, double ref2, double argument) = 0;
  virtual const char* instanceName(quorvel::GlobalHandle instance) = 0;
};

class PluginLibrary {
 public:
  // Loads the library, calls UDMInit and reads the whole description.
  explicit PluginLibrary(const std::string& path);
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  const std::string& path() const { return library_.path(); }
  const quorvel::InitInfo& initInfo() const { return initInfo_; }
  const Description& description() const { return description_; }
  std::int32_t versionNumber() const;

  std::int32_t main(std::int32_t callType, char* text, double* in, double* out, quorvel::GlobalHandle instance,
                    quorvel::GlobalHandle record) const {
    return udmMain_(callType, text, in, out, instance, record);
  }

  // The services that the next calls into any plug-in use; null restores
  // the default, which prints reports and resolves nothing. Returns the
  // services active before.
  static HostServices* setActiveServices(HostServices* services);

 private:
  using InitFunction = std::int32_t(QUORVEL_CALL*)(quorvel::ReportCallback, quorvel::HostServiceCallback,
                                                   quorvel::InitInfo*);
  using VersionFunction = std::int32_t(QUORVEL_CALL*)();
  using MainFunction = std::int32_t(QUORVEL_CALL*)(std::int32_t, char*, double*, double*, quorvel::GlobalHandle,
                                                   quorvel::GlobalHandle);

  SharedLibrary library_;
  VersionFunction version_ = nullptr;
  MainFunction udmMain_ = nullptr;
  quorvel::InitInfo initInfo_{};
  Description description_;
};

// The plug-in next to the executable, else the one this build produced.
std::string defaultPluginPath();

// One instance: its InstanceBlock and HostInstanceRecord, and after Setup
// the data block and the Jacobian block, which stay locked while the
// instance lives so that the host reads and writes them in place.
class PluginInstance {
 public:
  PluginInstance(const PluginLibrary& library, std::string name);
  ~PluginInstance();
  PluginInstance(const PluginInstance&) = delete;
  PluginInstance& operator=(const PluginInstance&) = delete;

  const std::string& name() const { return name_; }
  quorvel::GlobalHandle handle() const { return block_; }
  int variableCount() const { return variableCount_; }
  int entryCount() const { return entryCount_; }

  // Setup with the parameter text (modified in place by the plug-in), then
  // the blocks sized from the announced counts.
  void setup(std::string parameterText);
  // Every answer of the plug-in is checked here as it arrives, and a bad
  // one throws PluginError naming this instance, the answer, its value and
  // the time of the last Evaluate: Jacobian entries placed inside the
  // unknowns and finite starting values (Initialize), a finite rhs and
  // Jacobian or a finite positive step request (Evaluate), an index from 0
  // to the output count (FindOutput), a finite value (GetOutput).
  void initialize();
  // Returns true when the plug-in asks for the step to be repeated with the
  // step size it writes to *newStep.
  bool evaluate(const double in[6], double* newStep);
  void acceptStep();
  int findOutput(const std::string& name);
  double getOutput(int index);

  double* x = nullptr;
  double* xdot = nullptr;
  double* rhs = nullptr;
  std::int32_t* rows = nullptr;
  std::int32_t* columns = nullptr;
  double* values = nullptr;
  std::uint8_t* flags = nullptr;

 private:
  std::int32_t call(std::int32_t type, char* text, double* in, double* out, const char* what);
  int outputCount() const;
  std::string when() const;
  [[noreturn]] void badAnswer(const std::string& answer, double value, const std::string& after = "") const;

  const PluginLibrary& library_;
  std::string name_;
  quorvel::GlobalHandle block_ = 0;
  quorvel::GlobalHandle record_ = 0;
  quorvel::GlobalHandle data_ = 0;
  quorvel::GlobalHandle jacobian_ = 0;
  int variableCount_ = 0;
  int entryCount_ = 0;
  bool setUp_ = false;
  double time_ = std::nan("");  // in[1] of the last Evaluate [s]
};

}  // namespace qsim
