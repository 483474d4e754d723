#pragma once
// A small host for the tests and the checker: it owns an instance's four
// global-memory blocks, drives the plug-in through its exports, records every
// report and every service call, and checks after every call that each
// handle's lock count is what it was before and that what the plug-in
// answered is finite and in range (a fault goes to hostFailure).
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "abi/host_interface.h"
#include "abi/instance_block.h"
#include "plugin_api.h"

namespace quorvel::testing {

struct Report {
  int level;
  std::string text;
};

struct ServiceCall {
  int mode;
  std::string text;        // mode 0: the looked-up text
  std::vector<double> in;  // modes 1 and 2: the doubles passed
};

struct Entry {
  int row;
  int column;
  double value;
  std::uint8_t flags;
};

// Where the host places the three vectors in the data block. The default
// puts them back to back for the count of unknowns the plug-in announces.
struct VectorLayout {
  std::uint16_t xOffset = 0;
  std::uint16_t xdotOffset = 264;
  std::uint16_t rhsOffset = 528;
  std::size_t dataBytes = 792;
};

// Inputs of one Evaluate.
struct EvaluateInputs {
  double time = 0.0;
  double stepSize = 1e-3;
  double derivativeFactor = 1e3;
  double iteration = 0.0;  // in[4]: 0 on the first iteration of a time point
  double minStepSize = 1e-12;
};

class TestHost {
 public:
  // The default plug-in (defaultPlugin()).
  explicit TestHost(VectorLayout layout = {});
  // Calls the plug-in's UDMInit; the pins of its description are the first
  // unknowns, before the internal ones that Setup announces.
  TestHost(const PluginApi& plugin, VectorLayout layout);
  // The same for a description walked already: `pinCount` pins.
  TestHost(const PluginApi& plugin, VectorLayout layout, int pinCount);
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // Host side of the service callback.
  std::string instanceName = "XM1";
  std::int32_t instanceNameResult = 0;
  std::map<std::string, double> values;                                  // name -> current value (mode 1)
  std::map<std::string, std::function<double(double)>> characteristics;  // name -> m(argument) (mode 2)
  // When set, mode 0 answers these two doubles instead of the host's own numbers.
  bool overrideLookup = false;
  double lookupOut[2] = {0.0, 0.0};
  bool writeNothing = false;  // answer every mode without writing out

  std::vector<Report> reports;
  std::vector<ServiceCall> serviceCalls;

  // The call types. Setup also sizes and attaches the data and Jacobian
  // blocks from the counts the component announces.
  std::int32_t setup(const char* parameterText);
  std::int32_t initialize();
  std::int32_t evaluate(const EvaluateInputs& inputs, double* out = nullptr);
  std::int32_t acceptStep();
  std::int32_t findOutput(const char* name, double& index);
  std::int32_t getOutput(double index, double& value);
  std::int32_t release();
  // Any call with the instance's handles and the lock-count check.
  std::int32_t call(std::int32_t callType, char* text, double* in, double* out);
  std::int32_t callWith(std::int32_t callType, char* text, double* in, double* out, GlobalHandle instance,
                        GlobalHandle record);

  double output(const char* name);

  double x(int i) const;
  double xdot(int i) const;
  double rhs(int i) const;
  void setX(int i, double v);
  void setXdot(int i, double v);
  void setRhs(int i, double v);
  Entry entry(int k) const;
  // Writes `row` and `column` into every entry's indices, before Initialize,
  // so that entries the plug-in leaves undeclared show.
  void markEntryIndices(std::int32_t row, std::int32_t column);
  int entryCount() const { return entryCount_; }
  int variableCount() const { return variableCount_; }  // pins and internal unknowns, after Setup
  const InitInfo& initInfo() const { return initInfo_; }
  const PluginApi& plugin() const { return plugin_; }
  InstanceBlock block() const;
  void editBlock(const std::function<void(InstanceBlock&)>& edit);
  void editRecord(const std::function<void(HostInstanceRecord&)>& edit);

  GlobalHandle instanceHandle() const { return instance_; }
  GlobalHandle recordHandle() const { return record_; }
  GlobalHandle dataHandle() const { return data_; }
  GlobalHandle jacobianHandle() const { return jacobian_; }

  static TestHost* current();
  // The host's answer to modes 0 to 2 (used by the service callback).
  std::int32_t serviceAnswer(std::int32_t mode, char* text, double* in, double* out);

 private:
  void attachBlocks();
  void checkAnswer(std::int32_t callType, const double* in, const double* out);
  double vectorValue(std::uint16_t HostInstanceRecord::*offset, int i) const;
  void setVectorValue(std::uint16_t HostInstanceRecord::*offset, int i, double v);

  PluginApi plugin_;
  VectorLayout layout_;
  int pinCount_ = 0;
  InitInfo initInfo_{};
  int variableCount_ = kVariableCount;
  GlobalHandle instance_ = 0;
  GlobalHandle record_ = 0;
  GlobalHandle data_ = 0;
  GlobalHandle jacobian_ = 0;
  int entryCount_ = 0;
  std::vector<std::string> lookedUp_;
};

// The text that the plug-in reported, for matching in tests.
bool reported(const std::vector<Report>& reports, int level, const std::string& text);

}  // namespace quorvel::testing
