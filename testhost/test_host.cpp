/*
 * Drives a plug-in as a host would. Construction calls UDMInit and allocates the instance block
 * and host record, and setup then sizes and attaches the data and Jacobian blocks. Every UDMMain
 * goes through callWith, which compares all four blocks' lock counts around the call and checks
 * the answer. The callbacks reach the host through the file-wide activeHost, which construction
 * and each call set. Service lookups are numbered in order, and value and characteristic requests
 * resolve through that order into the host's maps.
 */
#include "test_host.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "host_memory.h"
#include "hostside/description.h"

namespace quorvel::testing {
namespace {

// Set by the constructor and by every callWith; the destructor clears it only if it still names
// that host. With no host, reports are dropped and service calls answer -1.
TestHost* activeHost = nullptr;

void QUORVEL_CALL onReport(std::int32_t level, const char* text) {
  if (activeHost != nullptr) activeHost->reports.push_back({level, text});
}

std::int32_t QUORVEL_CALL onService(std::int32_t mode, char* text, double* in, std::intptr_t fourth);

template <typename T>
T load(const GlobalMemoryApi& memory, GlobalHandle h, std::size_t offset) {
  T v;
  auto* p = static_cast<unsigned char*>(memory.lock(h));
  std::memcpy(&v, p + offset, sizeof v);
  memory.unlock(h);
  return v;
}

template <typename T>
void store(const GlobalMemoryApi& memory, GlobalHandle h, std::size_t offset, T v) {
  auto* p = static_cast<unsigned char*>(memory.lock(h));
  std::memcpy(p + offset, &v, sizeof v);
  memory.unlock(h);
}

GlobalHandle allocateBlock(const GlobalMemoryApi& memory, std::size_t bytes) {
  const GlobalHandle h = memory.allocate(bytes);
  // The failure is reported but 0 is still returned, and the caller keeps it as its handle.
  if (h == 0)
    hostFailure("GlobalAlloc of " + std::to_string(bytes) + " bytes gave no handle that fits the records' 32 bits");
  return h;
}

void expectEqual(double actual, double expected, const char* what) {
  if (actual != expected)
    hostFailure(std::string(what) + ": " + std::to_string(actual) + ", expected " + std::to_string(expected));
}

// Reference numbers of the host: (1, position in the lookup order) for
// values and (2, position) for characteristics.
std::int32_t onService(std::int32_t mode, char* text, double* in, std::intptr_t fourth) {
  TestHost* host = activeHost;
  if (host == nullptr) return -1;
  ServiceCall record{mode, {}, {}};
  // For most modes the fourth argument carries the output array. For the instance-name request it
  // is instead the buffer size, checked below.
  auto* out = reinterpret_cast<double*>(fourth);
  switch (mode) {
    case ServiceLookup:
      record.text = text;
      break;
    case ServiceValue:
      record.in = {in[0], in[1]};
      break;
    case ServiceCharacteristic:
      record.in = {in[0], in[1], in[2]};
      break;
    default:
      break;
  }
  host->serviceCalls.push_back(record);
  // The whole request is recorded above, then its fields are checked. Exactly instanceName.size()
  // bytes are copied, with no terminator added here.
  if (mode == ServiceInstanceInfo) {
    const auto* request = reinterpret_cast<const InstanceInfoRequest*>(in);
    expectEqual(request->subFunction, InstanceNameRequest, "sub-function of the instance-name request");
    expectEqual(static_cast<GlobalHandle>(request->instanceHandle), host->instanceHandle(),
                "instance handle of the instance-name request");
    expectEqual(static_cast<double>(fourth), kInstanceNameCapacity, "buffer size of the instance-name request");
    if (!host->writeNothing) std::memcpy(text, host->instanceName.data(), host->instanceName.size());
    return host->instanceNameResult;
  }
  // writeNothing makes every other service answer 0 and leave out untouched.
  if (host->writeNothing) return 0;
  return TestHost::current()->serviceAnswer(mode, text, in, out);
}

// The second reference number as a position in the lookup order; false for
// numbers the host never handed out (negative ones included, which must not
// reach a conversion to an unsigned type).
bool lookupPosition(double reference, std::size_t count, std::size_t& index) {
  // Written as a negation so NaN fails too. With count 2, 2.0 and -1.0 fail, while 1.7 gives index
  // 1 by truncation.
  if (!(reference >= 0.0 && reference < static_cast<double>(count))) return false;
  index = static_cast<std::size_t>(reference);
  return true;
}

}  // namespace

TestHost* TestHost::current() { return activeHost; }

TestHost::TestHost(VectorLayout layout) : TestHost(defaultPlugin(), layout) {}

TestHost::TestHost(const PluginApi& plugin, VectorLayout layout)
    : TestHost(plugin, layout, hostside::Description::walk(plugin.list).pinCount()) {}

TestHost::TestHost(const PluginApi& plugin, VectorLayout layout, int pinCount)
    : plugin_(plugin), layout_(layout), pinCount_(pinCount) {
  activeHost = this;
  // UDMInit must come first because it gives the instance block size; its status is not checked.
  plugin_.init(onReport, onService, &initInfo_);
  instance_ = allocateBlock(plugin_.memory, initInfo_.instanceBlockSize);
  record_ = allocateBlock(plugin_.memory, sizeof(HostInstanceRecord));
}

TestHost::~TestHost() {
  // A host ends every instance's life with Release, which frees the kept
  // parameter texts; a test that released already sees nothing freed twice.
  if (instance_ != 0 && record_ != 0) release();
  // The data and Jacobian handles are still 0 if setup never ran, and are skipped.
  for (GlobalHandle h : {jacobian_, data_, record_, instance_})
    if (h != 0) plugin_.memory.release(h);
  if (activeHost == this) activeHost = nullptr;
}

std::int32_t TestHost::serviceAnswer(std::int32_t mode, char* text, double* in, double* out) {
  switch (mode) {
    case ServiceLookup: {
      lookedUp_.emplace_back(text);
      const bool isCharacteristic = characteristics.count(text) != 0;
      out[0] = isCharacteristic ? 2.0 : 1.0;
      // The number is this lookup's position, so a name looked up twice gets two numbers and
      // either resolves. Lookups "a" then "b" answer (1, 0) and (1, 1) when neither is a
      // characteristic.
      out[1] = static_cast<double>(lookedUp_.size() - 1);
      // The lookup is still recorded, so later requests keep resolving by position.
      if (overrideLookup) {
        out[0] = lookupOut[0];
        out[1] = lookupOut[1];
      }
      return 0;
    }
    case ServiceValue: {
      std::size_t index = 0;
      // The first reference number must match the request's category, so a value request with a
      // characteristic's number answers 1.
      if (in[0] != 1.0 || !lookupPosition(in[1], lookedUp_.size(), index)) return 1;
      const auto found = values.find(lookedUp_[index]);
      if (found == values.end()) return 1;
      out[0] = found->second;
      return 0;
    }
    case ServiceCharacteristic: {
      std::size_t index = 0;
      if (in[0] != 2.0 || !lookupPosition(in[1], lookedUp_.size(), index)) return 1;
      const auto found = characteristics.find(lookedUp_[index]);
      if (found == characteristics.end()) return 1;
      out[0] = found->second(in[2]);
      return 0;
    }
    default:
      return 1;
  }
}

std::int32_t TestHost::callWith(std::int32_t callType, char* text, double* in, double* out, GlobalHandle instance,
                                GlobalHandle record) {
  activeHost = this;
  // Taken before the call. During Setup the data and Jacobian handles are still 0.
  const GlobalHandle handles[4] = {instance_, record_, data_, jacobian_};
  unsigned before[4];
  static const char* const kBlockNames[4] = {"instance block", "host record", "data block", "Jacobian block"};
  for (int i = 0; i < 4; ++i) before[i] = plugin_.memory.lockCount(handles[i]);
  // The observer is told before the call, so it already knows the call type if the plug-in never
  // returns.
  observeCall(callType);
  const std::int32_t status = plugin_.main(callType, text, in, out, instance, record);
  for (int i = 0; i < 4; ++i) {
    const unsigned after = plugin_.memory.lockCount(handles[i]);
    if (after != before[i])
      hostFailure("lock count of the " + std::string(kBlockNames[i]) + " is " + std::to_string(after) +
                  " after call type " + std::to_string(callType) + ", was " + std::to_string(before[i]) + " before");
  }
  // Answers are checked only for successful calls.
  if (status == StatusOk) checkAnswer(callType, in, out);
  return status;
}

namespace {

std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

}  // namespace

// What a call answered, as the host takes it: a step request finite and
// positive, else every rhs and Jacobian value finite (the first of each
// that is not is named); an output index a whole number from 0; an output
// value finite.
void TestHost::checkAnswer(std::int32_t callType, const double* in, const double* out) {
  // in[1] is the time in the layout evaluate builds.
  const std::string at = in != nullptr && callType == CallEvaluate ? " at t = " + number(in[1]) : "";
  // The comparisons are false for NaN, so NaN fails, as do -1 and 2.5.
  if (callType == CallFindOutput && out != nullptr && !(out[0] >= 0.0 && out[0] == std::floor(out[0]))) {
    hostFailure("FindOutput answered " + number(out[0]) + ", not an output index");
  } else if (callType == CallGetOutput && out != nullptr && !std::isfinite(out[0])) {
    hostFailure("GetOutput(" + (in != nullptr ? number(in[0]) : std::string("?")) + ") answered " + number(out[0]));
  } else if (callType == CallEvaluate && out != nullptr && out[0] == 1.0) {
    if (!(std::isfinite(out[1]) && out[1] > 0.0))
      hostFailure("Evaluate" + at + " asked for a step of " + number(out[1]) + " s");
  } else if (callType == CallEvaluate && data_ != 0 && jacobian_ != 0) {
    const auto record = load<HostInstanceRecord>(plugin_.memory, record_, 0);
    // The first of `count` doubles from `offset` of the block that is not finite.
    auto scan = [&](GlobalHandle block, std::uint16_t offset, int count, const char* before, const char* after) {
      const auto* p = static_cast<const unsigned char*>(plugin_.memory.lock(block));
      for (int k = 0; k < count; ++k) {
        double v;
        std::memcpy(&v, p + offset + 8 * static_cast<std::size_t>(k), sizeof v);
        if (!std::isfinite(v)) {
          hostFailure("Evaluate" + at + " wrote " + before + std::to_string(k) + after + " = " + number(v));
          break;
        }
      }
      plugin_.memory.unlock(block);
    };
    scan(data_, record.rhsOffset, variableCount_, "rhs[", "]");
    scan(jacobian_, record.valueOffset, entryCount_, "Jacobian entry ", "");
  }
}

std::int32_t TestHost::call(std::int32_t callType, char* text, double* in, double* out) {
  return callWith(callType, text, in, out, instance_, record_);
}

void TestHost::attachBlocks() {
  const auto record = load<HostInstanceRecord>(plugin_.memory, record_, 0);
  variableCount_ = pinCount_ + record.internalVariableCount;
  entryCount_ = record.jacobianEntryCount;
  // The default places the vectors back to back for the announced count.
  if (layout_.dataBytes == VectorLayout{}.dataBytes && variableCount_ != kVariableCount) {
    const auto bytes = static_cast<std::uint16_t>(8 * variableCount_);
    layout_ = {0, bytes, static_cast<std::uint16_t>(2 * bytes), 3u * bytes};
  }
  // Blocks are allocated once, so a second setup keeps the first sizes.
  if (data_ == 0) data_ = allocateBlock(plugin_.memory, layout_.dataBytes);
  if (jacobian_ == 0)
    jacobian_ = allocateBlock(plugin_.memory, static_cast<std::size_t>(entryCount_) * (4 + 4 + 8 + 1) + 64);
  editRecord([&](HostInstanceRecord& r) {
    r.dataHandle = data_;
    r.xOffset = layout_.xOffset;
    r.xdotOffset = layout_.xdotOffset;
    r.rhsOffset = layout_.rhsOffset;
    r.jacobianHandle = jacobian_;
    // Values first (8-byte aligned), then rows, columns and flags.
    r.valueOffset = 0;
    r.rowOffset = static_cast<std::uint16_t>(8 * entryCount_);
    r.columnOffset = static_cast<std::uint16_t>(12 * entryCount_);
    r.flagOffset = static_cast<std::uint16_t>(16 * entryCount_);
  });
}

std::int32_t TestHost::setup(const char* parameterText) {
  std::int32_t status;
  if (parameterText == nullptr) {
    status = call(CallSetup, nullptr, nullptr, nullptr);
  } else {
    // Copied with its terminator because the plug-in receives a writable char pointer.
    std::vector<char> text(parameterText, parameterText + std::strlen(parameterText) + 1);
    status = call(CallSetup, text.data(), nullptr, nullptr);
  }
  // Runs even when Setup failed, so the blocks exist for later calls.
  attachBlocks();
  return status;
}

std::int32_t TestHost::initialize() { return call(CallInitialize, nullptr, nullptr, nullptr); }

std::int32_t TestHost::evaluate(const EvaluateInputs& inputs, double* out) {
  // in[0] stays 0; the other slots carry the time, step size, derivative factor, iteration and
  // minimum step.
  double in[6] = {0.0, inputs.time, inputs.stepSize, inputs.derivativeFactor, inputs.iteration, inputs.minStepSize};
  // The scratch array keeps out non-null, so the plug-in can always write a step request.
  double scratch[2] = {0.0, 0.0};
  return call(CallEvaluate, nullptr, in, out != nullptr ? out : scratch);
}

std::int32_t TestHost::acceptStep() { return call(CallAcceptStep, nullptr, nullptr, nullptr); }

std::int32_t TestHost::findOutput(const char* name, double& index) {
  std::vector<char> text(name, name + std::strlen(name) + 1);
  // Preset to -1, so an answer left unwritten fails the output-index check.
  double out[1] = {-1.0};
  const std::int32_t status = call(CallFindOutput, text.data(), nullptr, out);
  index = out[0];
  return status;
}

std::int32_t TestHost::getOutput(double index, double& value) {
  double in[1] = {index};
  double out[1] = {-1.0};
  const std::int32_t status = call(CallGetOutput, nullptr, in, out);
  value = out[0];
  return status;
}

std::int32_t TestHost::release() { return call(CallRelease, nullptr, nullptr, nullptr); }

double TestHost::output(const char* name) {
  double index = 0.0;
  if (findOutput(name, index) != StatusOk) hostFailure(std::string("FindOutput of ") + name + " failed");
  // Index 0 is taken to mean no output by that name.
  if (index == 0.0) hostFailure(std::string("no output named ") + name);
  double value = 0.0;
  if (getOutput(index, value) != StatusOk) hostFailure(std::string("GetOutput of ") + name + " failed");
  return value;
}

double TestHost::vectorValue(std::uint16_t HostInstanceRecord::*offset, int i) const {
  // The record is reread on each access, so offsets a test edits take effect at once.
  const auto record = load<HostInstanceRecord>(plugin_.memory, record_, 0);
  return load<double>(plugin_.memory, data_,
                      static_cast<std::size_t>(record.*offset) + 8 * static_cast<std::size_t>(i));
}

void TestHost::setVectorValue(std::uint16_t HostInstanceRecord::*offset, int i, double v) {
  const auto record = load<HostInstanceRecord>(plugin_.memory, record_, 0);
  store<double>(plugin_.memory, data_, static_cast<std::size_t>(record.*offset) + 8 * static_cast<std::size_t>(i), v);
}

double TestHost::x(int i) const { return vectorValue(&HostInstanceRecord::xOffset, i); }
double TestHost::xdot(int i) const { return vectorValue(&HostInstanceRecord::xdotOffset, i); }
double TestHost::rhs(int i) const { return vectorValue(&HostInstanceRecord::rhsOffset, i); }
void TestHost::setX(int i, double v) { setVectorValue(&HostInstanceRecord::xOffset, i, v); }
void TestHost::setXdot(int i, double v) { setVectorValue(&HostInstanceRecord::xdotOffset, i, v); }
void TestHost::setRhs(int i, double v) { setVectorValue(&HostInstanceRecord::rhsOffset, i, v); }

Entry TestHost::entry(int k) const {
  const auto record = load<HostInstanceRecord>(plugin_.memory, record_, 0);
  const auto kk = static_cast<std::size_t>(k);
  // Each field is a separate lock, read and unlock.
  return {load<std::int32_t>(plugin_.memory, jacobian_, record.rowOffset + 4 * kk),
          load<std::int32_t>(plugin_.memory, jacobian_, record.columnOffset + 4 * kk),
          load<double>(plugin_.memory, jacobian_, record.valueOffset + 8 * kk),
          load<std::uint8_t>(plugin_.memory, jacobian_, record.flagOffset + kk)};
}

void TestHost::markEntryIndices(std::int32_t row, std::int32_t column) {
  const auto record = load<HostInstanceRecord>(plugin_.memory, record_, 0);
  // One lock is held while every entry's row and column are overwritten with the same pair.
  auto* p = static_cast<unsigned char*>(plugin_.memory.lock(jacobian_));
  for (std::size_t k = 0; k < static_cast<std::size_t>(entryCount_); ++k) {
    std::memcpy(p + record.rowOffset + 4 * k, &row, 4);
    std::memcpy(p + record.columnOffset + 4 * k, &column, 4);
  }
  plugin_.memory.unlock(jacobian_);
}

InstanceBlock TestHost::block() const { return load<InstanceBlock>(plugin_.memory, instance_, 0); }

void TestHost::editBlock(const std::function<void(InstanceBlock&)>& edit) {
  // The reference given to edit is valid only until the unlock that follows.
  auto* p = static_cast<InstanceBlock*>(plugin_.memory.lock(instance_));
  edit(*p);
  plugin_.memory.unlock(instance_);
}

void TestHost::editRecord(const std::function<void(HostInstanceRecord&)>& edit) {
  auto* p = static_cast<HostInstanceRecord*>(plugin_.memory.lock(record_));
  edit(*p);
  plugin_.memory.unlock(record_);
}

// A match needs both the level and the text to be equal.
bool reported(const std::vector<Report>& reports, int level, const std::string& text) {
  for (const Report& r : reports)
    if (r.level == level && r.text == text) return true;
  return false;
}

}  // namespace quorvel::testing
