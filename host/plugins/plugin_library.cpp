/*
 * Loads a plug-in, resolves its five exports, calls UDMInit with two callbacks, then reads and
 * checks its node description. The callbacks carry no host context, so they forward to one
 * process-wide HostServices pointer that setActiveServices swaps, shared by every library and
 * instance. A PluginInstance owns global-memory blocks passed to UDMMain: the instance block and
 * host record from construction, and after Setup a data block and a Jacobian block that stay
 * locked behind public pointers. setup must come first, since initialize, evaluate and the checks
 * read the blocks it lays out.
 */
#include "plugins/plugin_library.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

namespace qsim {

using quorvel::GlobalHandle;

namespace {

// Used when no services are set: reports go to stderr, a lookup fails with both reference numbers
// zeroed, and values, characteristics and instance names come back as zero or empty.
class DefaultServices final : public HostServices {
 public:
  void report(int level, const char* text) override {
    std::fprintf(stderr, "plug-in (level %d): %s\n", level, text);
  }
  bool lookup(const char*, double refs[2]) override {
    refs[0] = refs[1] = 0.0;
    return false;
  }
  double value(double, double) override { return 0.0; }
  double characteristic(double, double, double) override { return 0.0; }
  const char* instanceName(GlobalHandle) override { return ""; }
};

DefaultServices defaultServices;
// Global because the callbacks handed to UDMInit take no context argument; every plug-in in the
// process goes through whichever object this points to.
HostServices* activeServices = &defaultServices;

void QUORVEL_CALL onReport(std::int32_t level, const char* text) {
  // A null text from the plug-in is reported as an empty string.
  activeServices->report(level, text != nullptr ? text : "");
}

std::int32_t QUORVEL_CALL onService(std::int32_t mode, char* text, double* in, std::intptr_t fourth) {
  // Outside the instance-info mode the fourth argument is the address of the answer array; 0 means
  // success and 1 failure, including for an unknown mode.
  auto* out = reinterpret_cast<double*>(fourth);
  switch (mode) {
    case quorvel::ServiceLookup:
      if (out == nullptr || text == nullptr) return 1;
      return activeServices->lookup(text, out) ? 0 : 1;
    case quorvel::ServiceValue:
      if (out == nullptr || in == nullptr) return 1;
      out[0] = activeServices->value(in[0], in[1]);
      return 0;
    case quorvel::ServiceCharacteristic:
      if (out == nullptr || in == nullptr) return 1;
      out[0] = activeServices->characteristic(in[0], in[1], in[2]);
      return 0;
    case quorvel::ServiceInstanceInfo: {
      // The fourth argument carries the buffer's capacity here.
      const auto* request = reinterpret_cast<const quorvel::InstanceInfoRequest*>(in);
      if (text == nullptr || request == nullptr || fourth <= 0) return 1;
      if (request->subFunction != quorvel::InstanceNameRequest) return 1;
      const char* name = activeServices->instanceName(static_cast<GlobalHandle>(request->instanceHandle));
      const std::size_t capacity = static_cast<std::size_t>(fourth);
      std::size_t length = std::strlen(name);
      // Truncates to leave room for the terminator: capacity 8 and the nine-character name
      // "resistor1" copy seven characters, then the zero.
      if (length >= capacity) length = capacity - 1;
      std::memcpy(text, name, length);
      text[length] = '\0';
      return 0;
    }
    default:
      return 1;
  }
}

}  // namespace

HostServices* PluginLibrary::setActiveServices(HostServices* services) {
  HostServices* before = activeServices;
  // Returning the previous object lets a caller restore it after its own calls into a plug-in.
  activeServices = services != nullptr ? services : &defaultServices;
  return before;
}

PluginLibrary::PluginLibrary(const std::string& path) : library_(path, "plug-in") {
  auto init = library_.resolve<InitFunction>("UDMInit", path);
  version_ = library_.resolve<VersionFunction>("GetVersionNumber", path);
  // Resolved only so that a library lacking this export is refused; its address is not kept.
  library_.resolve<VersionFunction>("UDCmodelOpt", path);
  auto list = library_.resolve<quorvel::hostside::ListFunction>("ListNodeInfo2", path);
  udmMain_ = library_.resolve<MainFunction>("UDMMain", path);

  // UDMInit fills initInfo_, whose instance block size each PluginInstance allocates.
  init(onReport, onService, &initInfo_);
  if (initInfo_.instanceBlockSize == 0) throw PluginError(path + ": UDMInit announced an instance block of 0 bytes");

  description_ = Description::walk(list);
  for (std::size_t index = 0; index < description_.entries().size(); ++index) {
    const std::int32_t kind = description_.entries()[index].kind;
    // A kind outside the range from NodePin to NodeOutput stops the load, naming the entry's
    // index.
    if (kind < quorvel::NodePin || kind > quorvel::NodeOutput)
      throw PluginError(path + ": ListNodeInfo2 entry " + std::to_string(index) + " has unknown kind " +
                        std::to_string(kind));
  }
  // The description must end with ListNodeInfo2 returning null; a walk that stopped otherwise
  // refuses the library.
  if (!description_.ended()) throw PluginError(path + ": ListNodeInfo2 never returns null");
}

std::int32_t PluginLibrary::versionNumber() const { return version_(); }

std::string defaultPluginPath() {
  std::error_code error;
  // When the program's own path cannot be read, only the compiled-in default remains.
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const auto dir = executable.parent_path();
#if defined(QUORVEL_PLUGIN_FROM_BIN)
    // An installed tree: the library folder as seen from the program's.
    const auto installed = dir / QUORVEL_PLUGIN_FROM_BIN / "libquorvel.so";
#else
    const auto installed = dir / ".." / "lib" / "libquorvel.so";
#endif
    // The first existing candidate wins: the program's folder, its parent, then the installed
    // library folder; the result is made canonical.
    for (const auto& candidate : {dir / "libquorvel.so", dir / ".." / "libquorvel.so", installed})
      if (std::filesystem::exists(candidate, error)) return std::filesystem::weakly_canonical(candidate, error).string();
  }
#if defined(QUORVEL_DEFAULT_PLUGIN)
  return QUORVEL_DEFAULT_PLUGIN;
#else
  return "libquorvel.so";
#endif
}

namespace {

GlobalHandle allocateBlock(std::size_t bytes, const std::string& what) {
  // Zero-initialised, which leaves the Jacobian flags at zero as the layout in setup expects; a
  // zero handle means the allocation failed.
  const GlobalHandle handle = GlobalAlloc(kGmemMoveable | kGmemZeroInit, bytes);
  if (handle == 0) throw PluginError("cannot allocate " + std::to_string(bytes) + " bytes for " + what);
  return handle;
}

std::uint16_t offset16(std::size_t bytes, const std::string& what) {
  // The host record stores offsets in 16 bits, so the largest is 65535; since the flag offset is
  // 16 bytes per entry, 4095 Jacobian entries fit and 4096 give 65536 and throw.
  if (bytes > 0xFFFF) throw PluginError(what + ": the block does not fit the 16-bit offsets of the host record");
  return static_cast<std::uint16_t>(bytes);
}

}  // namespace

PluginInstance::PluginInstance(const PluginLibrary& library, std::string name)
    : library_(library), name_(std::move(name)) {
  block_ = allocateBlock(library.initInfo().instanceBlockSize, name_ + " (instance block)");
  record_ = allocateBlock(sizeof(quorvel::HostInstanceRecord), name_ + " (host record)");
}

PluginInstance::~PluginInstance() {
  // Release is sent only after Setup succeeded; passing no name keeps call from throwing inside
  // the destructor, so its status is ignored.
  if (setUp_) {
    call(quorvel::CallRelease, nullptr, nullptr, nullptr, nullptr);
  }
  if (data_ != 0) {
    // The data and Jacobian blocks stay locked from setup onward, so each is unlocked before it is
    // freed.
    GlobalUnlock(data_);
    GlobalFree(data_);
  }
  if (jacobian_ != 0) {
    GlobalUnlock(jacobian_);
    GlobalFree(jacobian_);
  }
  GlobalFree(record_);
  GlobalFree(block_);
}

std::int32_t PluginInstance::call(std::int32_t type, char* text, double* in, double* out, const char* what) {
  const std::int32_t status = library_.main(type, text, in, out, block_, record_);
  // With a null name the status is left to the caller; otherwise any status other than StatusOk
  // throws naming the instance and the call.
  if (status != quorvel::StatusOk && what != nullptr)
    throw PluginError(name_ + ": " + what + " returned status " + std::to_string(status));
  return status;
}

void PluginInstance::setup(std::string parameterText) {
  // A writable, zero-terminated copy, because the plug-in may rewrite the parameter text in place.
  std::vector<char> text(parameterText.begin(), parameterText.end());
  text.push_back('\0');
  call(quorvel::CallSetup, text.data(), nullptr, nullptr, "Setup");
  // Set before the blocks are allocated, so a failure below still gets Release from the
  // destructor.
  setUp_ = true;

  auto* record = static_cast<quorvel::HostInstanceRecord*>(GlobalLock(record_));
  if (record == nullptr) throw PluginError(name_ + ": host record cannot be locked");
  // Unknowns are the described pins plus the internal variables Setup announced; 2 pins and 1
  // internal variable give 3.
  variableCount_ = library_.description().pinCount() + record->internalVariableCount;
  entryCount_ = record->jacobianEntryCount;
  const std::size_t n = static_cast<std::size_t>(variableCount_);
  const std::size_t m = static_cast<std::size_t>(entryCount_);

  // Data block: x, xdot, rhs back to back. Jacobian block: rows, columns
  // (32-bit), values (double, at a multiple of 8), flags (bytes, zeroed).
  data_ = allocateBlock(3 * 8 * n, name_ + " (data block)");
  // With n = 3 the data block is 72 bytes (x at 0, xdot at 24, rhs at 48); with m = 5 the Jacobian
  // block is 85 bytes: rows at 0, columns at 20, values at 40, flags at 80.
  jacobian_ = allocateBlock(16 * m + m, name_ + " (Jacobian block)");
  record->dataHandle = data_;
  record->xOffset = 0;
  record->xdotOffset = offset16(8 * n, name_);
  record->rhsOffset = offset16(16 * n, name_);
  record->jacobianHandle = jacobian_;
  record->rowOffset = 0;
  record->columnOffset = offset16(4 * m, name_);
  record->valueOffset = offset16(8 * m, name_);
  record->flagOffset = offset16(16 * m, name_);
  // Only the record is unlocked; the data and Jacobian blocks are locked next and stay locked, so
  // the public pointers remain valid until the destructor.
  GlobalUnlock(record_);

  auto* data = static_cast<unsigned char*>(GlobalLock(data_));
  auto* jacobian = static_cast<unsigned char*>(GlobalLock(jacobian_));
  if (data == nullptr || jacobian == nullptr) throw PluginError(name_ + ": data blocks cannot be locked");
  x = reinterpret_cast<double*>(data);
  xdot = reinterpret_cast<double*>(data + 8 * n);
  rhs = reinterpret_cast<double*>(data + 16 * n);
  rows = reinterpret_cast<std::int32_t*>(jacobian);
  columns = reinterpret_cast<std::int32_t*>(jacobian + 4 * m);
  values = reinterpret_cast<double*>(jacobian + 8 * m);
  flags = jacobian + 16 * m;
}

std::string PluginInstance::when() const {
  // NaN marks that no Evaluate has run yet.
  if (std::isnan(time_)) return "before the first Evaluate";
  char text[48];
  std::snprintf(text, sizeof text, "at t = %.9g s", time_);
  return text;
}

void PluginInstance::badAnswer(const std::string& answer, double value, const std::string& after) const {
  char number[32];
  std::snprintf(number, sizeof number, "%.9g", value);
  // Name R1, answer "Evaluate asked for a step of", value -1e-09, after " s" and time 2e-06 give
  // "R1: Evaluate asked for a step of -1e-09 s at t = 2e-06 s".
  throw PluginError(name_ + ": " + answer + " " + number + after + " " + when());
}

// The entries' places and the internal unknowns' starting values.
void PluginInstance::initialize() {
  call(quorvel::CallInitialize, nullptr, nullptr, nullptr, "Initialize");
  // Each entry's row and column must index an unknown, from 0 to variableCount_ - 1.
  for (int k = 0; k < entryCount_; ++k)
    if (rows[k] < 0 || rows[k] >= variableCount_ || columns[k] < 0 || columns[k] >= variableCount_)
      throw PluginError(name_ + ": Initialize placed Jacobian entry " + std::to_string(k) + " at row " +
                        std::to_string(rows[k]) + ", column " + std::to_string(columns[k]) + ", outside the " +
                        std::to_string(variableCount_) + " unknowns");
  for (int k = 0; k < variableCount_; ++k)
    if (!std::isfinite(x[k])) badAnswer("Initialize set x[" + std::to_string(k) + "] =", x[k]);
}

// A step request must be a size the solver can take; otherwise every rhs
// and Jacobian value must be finite. NaN would reach the matrix silently,
// and the solver's failure would name neither the instance nor the cause.
bool PluginInstance::evaluate(const double in[6], double* newStep) {
  double inputs[6];
  // A local copy goes to UDMMain, which takes a writable array, so the caller's inputs stay
  // untouched.
  std::memcpy(inputs, in, sizeof inputs);
  double out[2] = {0.0, 0.0};
  // Recorded before the call, so any error from this Evaluate reports its time.
  time_ = in[1];
  call(quorvel::CallEvaluate, nullptr, inputs, out, "Evaluate");
  // An out[0] of exactly 1.0 is a step request; out[1] must then be finite and positive, and rhs
  // and Jacobian are not checked.
  if (out[0] == 1.0) {
    if (!std::isfinite(out[1]) || out[1] <= 0.0) badAnswer("Evaluate asked for a step of", out[1], " s");
    *newStep = out[1];
    return true;
  }
  // One comparison per value, without a branch (NaN compares false), tells
  // whether to look further.
  constexpr double kLargest = std::numeric_limits<double>::max();
  bool finite = true;
  for (int k = 0; k < variableCount_; ++k) finite &= std::fabs(rhs[k]) <= kLargest;
  for (int k = 0; k < entryCount_; ++k) finite &= std::fabs(values[k]) <= kLargest;
  if (finite) return false;
  // Reached only when some value is not finite; this slower pass names the first bad rhs entry
  // before any Jacobian entry.
  for (int k = 0; k < variableCount_; ++k)
    if (!std::isfinite(rhs[k])) badAnswer("Evaluate wrote rhs[" + std::to_string(k) + "] =", rhs[k]);
  for (int k = 0; k < entryCount_; ++k)
    if (!std::isfinite(values[k]))
      badAnswer("Evaluate wrote Jacobian entry " + std::to_string(k) + " (row " + std::to_string(rows[k]) +
                    ", column " + std::to_string(columns[k]) + ") =",
                values[k]);
  return false;
}

void PluginInstance::acceptStep() { call(quorvel::CallAcceptStep, nullptr, nullptr, nullptr, "AcceptStep"); }

int PluginInstance::findOutput(const std::string& name) {
  std::vector<char> text(name.begin(), name.end());
  text.push_back('\0');
  double out[1] = {0.0};
  call(quorvel::CallFindOutput, text.data(), nullptr, out, "FindOutput");
  // The negated test also rejects NaN; with three outputs, 0 to 3 pass, while 2.5 fails the floor
  // test and 4 fails the range.
  if (!(out[0] >= 0.0 && out[0] <= outputCount()) || out[0] != std::floor(out[0]))
    badAnswer("FindOutput(" + name + ") answered", out[0],
              ", not an index from 0 to " + std::to_string(outputCount()));
  return static_cast<int>(out[0]);
}

double PluginInstance::getOutput(int index) {
  double in[1] = {static_cast<double>(index)};
  double out[1] = {0.0};
  call(quorvel::CallGetOutput, nullptr, in, out, "GetOutput");
  if (!std::isfinite(out[0])) {
    const auto& outputs = library_.description().outputs();
    // Only indexes 1 to the output count name an output, as outputs[index - 1]; any other index is
    // reported by number alone.
    const bool named = index >= 1 && index <= outputCount();
    badAnswer("GetOutput(" + std::to_string(index) +
                  (named ? ", " + outputs[static_cast<std::size_t>(index - 1)].name : std::string()) + ") answered",
              out[0]);
  }
  return out[0];
}

int PluginInstance::outputCount() const { return static_cast<int>(library_.description().outputs().size()); }

}  // namespace qsim
