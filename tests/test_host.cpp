/*
 * Stands in for a simulation host around the component's UDMInit and UDMMain entry points. It
 * allocates the instance, record, data and Jacobian blocks in system global memory. Its report and
 * service callbacks log every call, and lookup, value and characteristic requests are answered
 * from the test's own tables. A TestHost sets itself as the active host when it is built and again
 * before each entry-point call, so callbacks reach it. Tests run setup first, since that fills the
 * record that attachBlocks reads, then use the typed accessors on the blocks.
 */
#include "test_host.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/global_memory.h"
#if defined(_WIN32)
#include <windows.h>
#endif

extern "C" {
std::int32_t QUORVEL_CALL UDMInit(quorvel::ReportCallback, quorvel::HostServiceCallback, quorvel::InitInfo*);
std::int32_t QUORVEL_CALL UDMMain(std::int32_t, char*, double*, double*, quorvel::GlobalHandle, quorvel::GlobalHandle);
}

namespace quorvel::testing {
namespace {

// Lets the plain callbacks reach the host; set by the constructor and by callWith, cleared only by
// the destructor of the host it points to.
TestHost* activeHost = nullptr;

// Reports that arrive while no host is active are dropped.
void QUORVEL_CALL onReport(std::int32_t level, const char* text) {
  if (activeHost != nullptr) activeHost->reports.push_back({level, text});
}

std::int32_t QUORVEL_CALL onService(std::int32_t mode, char* text, double* in, std::intptr_t fourth);

// Blocks start zeroed. On Windows the handle has to fit the 32-bit GlobalHandle the component
// receives; a wider one is recorded as a test failure.
GlobalHandle allocate(std::size_t bytes) {
#if defined(_WIN32)
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
  const auto value = reinterpret_cast<std::uintptr_t>(h);
  if (value > 0xFFFFFFFFu) ADD_FAILURE() << "Windows returned a global-memory handle that does not fit in 32 bits";
  return static_cast<GlobalHandle>(value);
#else
  return GlobalAlloc(kGmemMoveable | kGmemZeroInit, bytes);
#endif
}

void* lock(GlobalHandle h) {
#if defined(_WIN32)
  return GlobalLock(reinterpret_cast<HGLOBAL>(static_cast<std::uintptr_t>(h)));
#else
  return GlobalLock(h);
#endif
}

void unlock(GlobalHandle h) {
#if defined(_WIN32)
  GlobalUnlock(reinterpret_cast<HGLOBAL>(static_cast<std::uintptr_t>(h)));
#else
  GlobalUnlock(h);
#endif
}

// A zero handle counts as zero locks, so blocks not yet allocated compare equal before and after a
// call.
unsigned lockCount(GlobalHandle h) {
  if (h == 0) return 0;
#if defined(_WIN32)
  return GlobalFlags(reinterpret_cast<HGLOBAL>(static_cast<std::uintptr_t>(h))) & 0xFF;
#else
  return GlobalFlags(h) & kGmemLockCount;
#endif
}

void freeBlock(GlobalHandle h) {
  if (h == 0) return;
#if defined(_WIN32)
  GlobalFree(reinterpret_cast<HGLOBAL>(static_cast<std::uintptr_t>(h)));
#else
  GlobalFree(h);
#endif
}

// Holds the lock only for the copy; memcpy avoids any alignment requirement at the offset.
template <typename T>
T load(GlobalHandle h, std::size_t offset) {
  T v;
  auto* p = static_cast<unsigned char*>(lock(h));
  std::memcpy(&v, p + offset, sizeof v);
  unlock(h);
  return v;
}

template <typename T>
void store(GlobalHandle h, std::size_t offset, T v) {
  auto* p = static_cast<unsigned char*>(lock(h));
  std::memcpy(p + offset, &v, sizeof v);
  unlock(h);
}

// Reference numbers of the host: (1, position in the lookup order) for
// values and (2, position) for characteristics.
std::int32_t onService(std::int32_t mode, char* text, double* in, std::intptr_t fourth) {
  TestHost* host = activeHost;
  if (host == nullptr) return -1;
  // Every call is logged before it is answered, unknown modes included; only lookups keep the text
  // and only value and characteristic requests keep their inputs.
  ServiceCall record{mode, {}, {}};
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
  // Instance-name requests are checked against this host's instance handle and the name buffer
  // capacity, then answered with the test's name and result code.
  if (mode == ServiceInstanceInfo) {
    const auto* request = reinterpret_cast<const InstanceInfoRequest*>(in);
    EXPECT_EQ(request->subFunction, InstanceNameRequest);
    EXPECT_EQ(static_cast<GlobalHandle>(request->instanceHandle), host->instanceHandle());
    EXPECT_EQ(fourth, kInstanceNameCapacity);
    if (!host->writeNothing) std::memcpy(text, host->instanceName.data(), host->instanceName.size());
    return host->instanceNameResult;
  }
  // With writeNothing set, every other request reports success but leaves out untouched.
  if (host->writeNothing) return 0;
  return TestHost::current()->serviceAnswer(mode, text, in, out);
}

// The second reference number as a position in the lookup order; false for
// numbers the host never handed out (negative ones included, which must not
// reach a conversion to an unsigned type).
bool lookupPosition(double reference, std::size_t count, std::size_t& index) {
  // Written as a negated range test so that NaN also fails. With count 3, reference 2.7 gives
  // index 2, while 3.0 and -0.5 are both refused.
  if (!(reference >= 0.0 && reference < static_cast<double>(count))) return false;
  index = static_cast<std::size_t>(reference);
  return true;
}

}  // namespace

TestHost* TestHost::current() { return activeHost; }

// UDMInit reports how large the instance block must be, so the callbacks are registered and the
// size is known before any block exists.
TestHost::TestHost(VectorLayout layout) : layout_(layout) {
  activeHost = this;
  InitInfo info{};
  UDMInit(onReport, onService, &info);
  instance_ = allocate(info.instanceBlockSize);
  record_ = allocate(sizeof(HostInstanceRecord));
}

TestHost::~TestHost() {
  // A host ends every instance's life with Release, which frees the kept
  // parameter texts; a test that released already sees nothing freed twice.
  if (instance_ != 0 && record_ != 0) release();
  // freeBlock ignores zero handles, so blocks that attachBlocks never created need no check.
  freeBlock(jacobian_);
  freeBlock(data_);
  freeBlock(record_);
  freeBlock(instance_);
  if (activeHost == this) activeHost = nullptr;
}

// Answers for one host: a lookup appends the name to lookedUp_, so a name looked up twice gets two
// positions. Value and characteristic requests must carry the matching type (1 or 2) and a
// handed-out position, and a name missing from the table returns 1.
std::int32_t TestHost::serviceAnswer(std::int32_t mode, char* text, double* in, double* out) {
  switch (mode) {
    case ServiceLookup: {
      lookedUp_.emplace_back(text);
      const bool isCharacteristic = characteristics.count(text) != 0;
      out[0] = isCharacteristic ? 2.0 : 1.0;
      out[1] = static_cast<double>(lookedUp_.size() - 1);
      // With overrideLookup the name is still logged, but the reference returned is the test's
      // own.
      if (overrideLookup) {
        out[0] = lookupOut[0];
        out[1] = lookupOut[1];
      }
      return 0;
    }
    case ServiceValue: {
      std::size_t index = 0;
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
      // The characteristic is evaluated at in[2], the argument the component passes.
      out[0] = found->second(in[2]);
      return 0;
    }
    default:
      return 1;
  }
}

// After the call, each of the four blocks must show the same lock count as before, so an
// unbalanced GlobalLock in any call type is reported with the handle's position.
std::int32_t TestHost::callWith(std::int32_t callType, char* text, double* in, double* out, GlobalHandle instance,
                                GlobalHandle record) {
  activeHost = this;
  const GlobalHandle handles[4] = {instance_, record_, data_, jacobian_};
  unsigned before[4];
  for (int i = 0; i < 4; ++i) before[i] = lockCount(handles[i]);
  const std::int32_t status = UDMMain(callType, text, in, out, instance, record);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(lockCount(handles[i]), before[i]) << "lock count of handle " << i << " after call type " << callType;
  return status;
}

std::int32_t TestHost::call(std::int32_t callType, char* text, double* in, double* out) {
  return callWith(callType, text, in, out, instance_, record_);
}

// Must run after Setup, which fills in the variable and entry counts. Data and Jacobian blocks are
// allocated only once and reused on later setups, so the data block must hold all variables at 8
// bytes each.
void TestHost::attachBlocks() {
  const auto record = load<HostInstanceRecord>(record_, 0);
  const int variables = kPinCount + record.internalVariableCount;
  entryCount_ = record.jacobianEntryCount;
  if (data_ == 0) data_ = allocate(layout_.dataBytes);
  // Each entry needs a 4-byte row, a 4-byte column, an 8-byte value and a 1-byte flag.
  if (jacobian_ == 0) jacobian_ = allocate(static_cast<std::size_t>(entryCount_) * (4 + 4 + 8 + 1) + 64);
  EXPECT_LE(static_cast<std::size_t>(variables) * 8, layout_.dataBytes);
  editRecord([&](HostInstanceRecord& r) {
    r.dataHandle = data_;
    r.xOffset = layout_.xOffset;
    r.xdotOffset = layout_.xdotOffset;
    r.rhsOffset = layout_.rhsOffset;
    r.jacobianHandle = jacobian_;
    // Values first (8-byte aligned), then rows, columns and flags.
    r.valueOffset = 0;
    // With 10 entries, values take bytes 0 to 79, rows 80 to 119, columns 120 to 159 and flags 160
    // to 169.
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
    // Copied into a writable, terminated buffer because the entry point takes char*; a null text
    // is passed through as null.
    std::vector<char> text(parameterText, parameterText + std::strlen(parameterText) + 1);
    status = call(CallSetup, text.data(), nullptr, nullptr);
  }
  // Blocks are attached whatever Setup returned, because later calls need the record's handles.
  attachBlocks();
  return status;
}

std::int32_t TestHost::initialize() { return call(CallInitialize, nullptr, nullptr, nullptr); }

std::int32_t TestHost::evaluate(const EvaluateInputs& inputs, double* out) {
  // in[0] is left at zero; when the caller passes no out, a two-element scratch array takes the
  // component's answer.
  double in[6] = {0.0, inputs.time, inputs.stepSize, inputs.derivativeFactor, inputs.iteration, inputs.minStepSize};
  double scratch[2] = {0.0, 0.0};
  return call(CallEvaluate, nullptr, in, out != nullptr ? out : scratch);
}

std::int32_t TestHost::acceptStep() { return call(CallAcceptStep, nullptr, nullptr, nullptr); }

std::int32_t TestHost::findOutput(const char* name, double& index) {
  std::vector<char> text(name, name + std::strlen(name) + 1);
  // Preset to -1 so the caller can tell that the component wrote nothing.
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

// Index 0 is treated as "no such output", and each failed step is recorded as a test failure
// rather than thrown.
double TestHost::output(const char* name) {
  double index = 0.0;
  EXPECT_EQ(findOutput(name, index), StatusOk);
  EXPECT_NE(index, 0.0) << "no output named " << name;
  double value = 0.0;
  EXPECT_EQ(getOutput(index, value), StatusOk);
  return value;
}

// The record is read again on each access, so offsets changed through editRecord take effect. With
// xOffset 0, element 3 sits at byte 24.
double TestHost::vectorValue(std::uint16_t HostInstanceRecord::*offset, int i) const {
  const auto record = load<HostInstanceRecord>(record_, 0);
  return load<double>(data_, static_cast<std::size_t>(record.*offset) + 8 * static_cast<std::size_t>(i));
}

void TestHost::setVectorValue(std::uint16_t HostInstanceRecord::*offset, int i, double v) {
  const auto record = load<HostInstanceRecord>(record_, 0);
  store<double>(data_, static_cast<std::size_t>(record.*offset) + 8 * static_cast<std::size_t>(i), v);
}

double TestHost::x(int i) const { return vectorValue(&HostInstanceRecord::xOffset, i); }
double TestHost::xdot(int i) const { return vectorValue(&HostInstanceRecord::xdotOffset, i); }
double TestHost::rhs(int i) const { return vectorValue(&HostInstanceRecord::rhsOffset, i); }
void TestHost::setX(int i, double v) { setVectorValue(&HostInstanceRecord::xOffset, i, v); }
void TestHost::setXdot(int i, double v) { setVectorValue(&HostInstanceRecord::xdotOffset, i, v); }
void TestHost::setRhs(int i, double v) { setVectorValue(&HostInstanceRecord::rhsOffset, i, v); }

Entry TestHost::entry(int k) const {
  const auto record = load<HostInstanceRecord>(record_, 0);
  const auto kk = static_cast<std::size_t>(k);
  return {load<std::int32_t>(jacobian_, record.rowOffset + 4 * kk),
          load<std::int32_t>(jacobian_, record.columnOffset + 4 * kk),
          load<double>(jacobian_, record.valueOffset + 8 * kk), load<std::uint8_t>(jacobian_, record.flagOffset + kk)};
}

InstanceBlock TestHost::block() const { return load<InstanceBlock>(instance_, 0); }

// The edit works on the locked block in place; the lock is released when it returns.
void TestHost::editBlock(const std::function<void(InstanceBlock&)>& edit) {
  auto* p = static_cast<InstanceBlock*>(lock(instance_));
  edit(*p);
  unlock(instance_);
}

void TestHost::editRecord(const std::function<void(HostInstanceRecord&)>& edit) {
  auto* p = static_cast<HostInstanceRecord*>(lock(record_));
  edit(*p);
  unlock(record_);
}

// Matches only when both the level and the whole text are equal.
bool reported(const std::vector<Report>& reports, int level, const std::string& text) {
  for (const Report& r : reports)
    if (r.level == level && r.text == text) return true;
  return false;
}

}  // namespace quorvel::testing
