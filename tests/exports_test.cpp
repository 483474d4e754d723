// The exports as a host sees them: the start-up functions, the status codes
// of UDMMain for missing and dead handles, the counts Setup announces, the
// host's time bookkeeping, and blocks that the host moves or lays out in its
// own way.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host_memory.h"
#include "test_host.h"

extern "C" {
std::int32_t QUORVEL_CALL UDMInit(quorvel::ReportCallback, quorvel::HostServiceCallback, quorvel::InitInfo*);
std::int32_t QUORVEL_CALL GetVersionNumber();
std::int32_t QUORVEL_CALL UDCmodelOpt();
std::int32_t QUORVEL_CALL UDMMain(std::int32_t, char*, double*, double*, quorvel::GlobalHandle, quorvel::GlobalHandle);
}

namespace quorvel::testing {
namespace {

// Copies the first bytes of a block between a lock and an unlock, so the lock count is back where
// it was and the copy can be compared after a call has run.
std::vector<std::uint8_t> snapshot(GlobalHandle h, std::size_t bytes) {
  const auto* p = static_cast<const std::uint8_t*>(memory::lock(h));
  std::vector<std::uint8_t> copy(p, p + bytes);
  memory::unlock(h);
  return copy;
}

// The callbacks are plain function pointers with no context argument, so the reports they receive
// are gathered in this namespace-level vector, which the test clears before the call it checks.
std::vector<Report> ownReports;
void QUORVEL_CALL ownReport(std::int32_t level, const char* text) { ownReports.push_back({level, text}); }
// Answers every host service request with 0 and records nothing.
std::int32_t QUORVEL_CALL ownService(std::int32_t, char*, double*, std::intptr_t) { return 0; }

TEST(Exports, InitReportsVersionBlockSizeAndFlagsAndRegistersTheCallbacks) {
  EXPECT_EQ(GetVersionNumber(), 2);
  EXPECT_EQ(UDCmodelOpt(), 9);

  InitInfo info;
  // Every byte is set to 0xFF first, so each field compared below, initFlags of 0 included, passes
  // only if UDMInit wrote it.
  std::memset(&info, 0xFF, sizeof info);
  EXPECT_EQ(UDMInit(ownReport, ownService, &info), 0);
  EXPECT_EQ(info.interfaceVersion, 2);
  EXPECT_EQ(info.instanceBlockSize, 1976);
  EXPECT_EQ(info.initFlags, 0);
  // Version and model options are asked again after UDMInit to show that initialising does not
  // change them.
  EXPECT_EQ(GetVersionNumber(), 2);
  EXPECT_EQ(UDCmodelOpt(), 9);

  // The callbacks of the latest UDMInit receive the reports.
  const GlobalHandle instance = memory::allocate(info.instanceBlockSize);
  const GlobalHandle record = memory::allocate(sizeof(HostInstanceRecord));
  // Twenty-seven comma-separated values, more than Setup accepts, so Setup reports through the
  // callback yet still answers StatusOk.
  char text[] = "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1";
  ownReports.clear();
  EXPECT_EQ(UDMMain(CallSetup, text, nullptr, nullptr, instance, record), StatusOk);
  ASSERT_EQ(ownReports.size(), 1u);
  // The report arrives through ownReport, the callback registered by the UDMInit call just above,
  // and not through a TestHost's callbacks.
  EXPECT_EQ(ownReports[0].text, "Quorvel: Too many parameters in model definition!");
  memory::release(record);
  memory::release(instance);
}

// The instance and record handles are passed to UDMMain directly; the data and Jacobian handles
// are reached through fields of the host record. Each is broken either as null or as a freed
// handle.
enum class Fault { InstanceNull, RecordNull, InstanceDead, RecordDead, DataNull, JacobianNull, DataDead, JacobianDead };

struct FaultCase {
  const char* name;
  Fault fault;
  std::int32_t status;                 // status of the call types that need the handle
  std::vector<std::int32_t> needing;   // call types that need it; the others run normally
};

// Covers 0 and 8 as well, the call types the loop below treats as unknown.
const std::vector<std::int32_t> kAllCallTypes = {0, 1, 2, 3, 4, 5, 6, 7, 8};

TEST(Exports, MissingAndDeadHandlesOnEveryCallType) {
  // Instance and record handles are needed by every call type; the data handle only by 2, 3, 4 and
  // 6 and the Jacobian handle only by 2, 3 and 4. Any call type not listed must still succeed with
  // that handle broken.
  const std::vector<FaultCase> cases = {
      {"instance null", Fault::InstanceNull, StatusNoHandle, kAllCallTypes},
      {"record null", Fault::RecordNull, StatusNoHandle, kAllCallTypes},
      {"instance freed", Fault::InstanceDead, StatusLockFailed, kAllCallTypes},
      {"record freed", Fault::RecordDead, StatusLockFailed, kAllCallTypes},
      {"data null", Fault::DataNull, StatusNoHandle, {2, 3, 4, 6}},
      {"jacobian null", Fault::JacobianNull, StatusNoHandle, {2, 3, 4}},
      {"data freed", Fault::DataDead, StatusLockFailed, {2, 3, 4, 6}},
      {"jacobian freed", Fault::JacobianDead, StatusLockFailed, {2, 3, 4}},
  };
  TestHost host;
  host.values["Lq"] = 0.25;
  // A single set-up, reused for every case. It is only rebuilt after a Setup that really ran.
  ASSERT_EQ(host.setup("2,,Lq"), StatusOk);
  ASSERT_EQ(host.initialize(), StatusOk);
  // One freed handle serves for all four "freed" faults.
  const GlobalHandle dead = memory::deadHandle();

  for (const FaultCase& c : cases) {
    for (std::int32_t callType : kAllCallTypes) {
      SCOPED_TRACE(std::string(c.name) + ", call type " + std::to_string(callType));
      const bool needs = std::find(c.needing.begin(), c.needing.end(), callType) != c.needing.end();
      GlobalHandle instance = host.instanceHandle();
      GlobalHandle record = host.recordHandle();
      if (c.fault == Fault::InstanceNull) instance = 0;
      if (c.fault == Fault::RecordNull) record = 0;
      if (c.fault == Fault::InstanceDead) instance = dead;
      if (c.fault == Fault::RecordDead) record = dead;
      host.editRecord([&](HostInstanceRecord& r) {
        if (c.fault == Fault::DataNull) r.dataHandle = 0;
        if (c.fault == Fault::JacobianNull) r.jacobianHandle = 0;
        if (c.fault == Fault::DataDead) r.dataHandle = dead;
        if (c.fault == Fault::JacobianDead) r.jacobianHandle = dead;
      });

      // A Setup that is not blocked by the fault really runs over the existing instance. The host
      // therefore releases first, and after the call it releases and sets up and initializes
      // again, so the next iteration starts from the same state. A Setup that the fault blocks
      // changes nothing, so it needs neither step.
      const bool setsUpAgain = callType == CallSetup && !needs;
      if (setsUpAgain) host.release();  // Setup drops the texts without freeing them

      // The snapshots go through the host's own valid handles, not the broken ones passed to the
      // call, so they always show the real blocks.
      const auto blockBefore = snapshot(host.instanceHandle(), kInstanceBlockSize);
      const auto dataBefore = snapshot(host.dataHandle(), 792);
      host.reports.clear();
      host.serviceCalls.clear();
      // Text, inputs and the -7.0 sentinels in out let a refused call be seen to have left every
      // buffer it was given untouched.
      char text[] = "3";
      double in[6] = {54.0, 1e-3, 1e-3, 1e3, 0.0, 1e-12};
      double out[2] = {-7.0, -7.0};
      // callWith checks the lock counts of all four blocks after the call.
      const std::int32_t status = host.callWith(callType, text, in, out, instance, record);

      // A refused call must fail before doing anything: the block and data bytes are unchanged,
      // there are no reports or service calls, out keeps its sentinels and the text is unchanged.
      if (needs) {
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(snapshot(host.instanceHandle(), kInstanceBlockSize), blockBefore) << "work was done";
        EXPECT_EQ(snapshot(host.dataHandle(), 792), dataBefore);
        EXPECT_TRUE(host.reports.empty());
        EXPECT_TRUE(host.serviceCalls.empty());
        EXPECT_EQ(out[0], -7.0);
        EXPECT_EQ(out[1], -7.0);
        EXPECT_STREQ(text, "3");
      } else {
        EXPECT_EQ(status, StatusOk);
      }
      // Whatever the fault, the unknown call types 0 and 8 must leave the instance block exactly
      // as it was.
      if (callType == 0 || callType == 8) {
        EXPECT_EQ(snapshot(host.instanceHandle(), kInstanceBlockSize), blockBefore) << "unknown call type did work";
      }

      // The record's inner handles are put back after every case, so a fault never carries over
      // into the next call type.
      host.editRecord([&](HostInstanceRecord& r) {
        r.dataHandle = host.dataHandle();
        r.jacobianHandle = host.jacobianHandle();
      });
      if (setsUpAgain) {
        host.release();
        ASSERT_EQ(host.setup("2,,Lq"), StatusOk);
        ASSERT_EQ(host.initialize(), StatusOk);
      }
    }
  }
  host.release();
}

// The host keeps its own lock on each of the four blocks across the calls. The plug-in's lock and
// unlock pairs must nest inside it, leaving each count at 1 until the host's final unlock below.
TEST(Exports, LocksTheHostHoldsStayAsTheyWere) {
  TestHost host;
  ASSERT_EQ(host.setup(nullptr), StatusOk);
  const GlobalHandle handles[] = {host.instanceHandle(), host.recordHandle(), host.dataHandle(),
                                  host.jacobianHandle()};
  for (GlobalHandle h : handles) memory::lock(h);
  // The plug-in writes through the locked blocks while the host holds a lock
  // too; every count is back at 1 after each call (callWith checks it).
  EXPECT_EQ(host.initialize(), StatusOk);
  // An empty argument set uses the default Evaluate inputs.
  EXPECT_EQ(host.evaluate({}), StatusOk);
  EXPECT_EQ(host.acceptStep(), StatusOk);
  double value = 0.0;
  EXPECT_EQ(host.getOutput(54.0, value), StatusOk);
  for (GlobalHandle h : handles) {
    EXPECT_EQ(memory::lockCount(h), 1u);
    memory::unlock(h);
  }
}

// Null, empty, trailing-comma and name-only texts must all announce the same counts.
TEST(Exports, SetupAnnouncesTheCountsWithAndWithoutText) {
  for (const char* text : {static_cast<const char*>(nullptr), "", "1,2,", "Rs"}) {
    SCOPED_TRACE(text == nullptr ? "null text" : text);
    TestHost host;
    host.editRecord([](HostInstanceRecord& r) {
      // Preset to 0xFFFF so that a count which Setup failed to write would show up as a mismatch.
      r.internalVariableCount = 0xFFFF;
      r.jacobianEntryCount = 0xFFFF;
      r.reservedCount = 0xFFFF;
    });
    EXPECT_EQ(host.setup(text), StatusOk);
    host.editRecord([](HostInstanceRecord& r) {
      EXPECT_EQ(r.internalVariableCount, 24);
      EXPECT_EQ(r.jacobianEntryCount, 149);
      EXPECT_EQ(r.reservedCount, 0);
    });
    EXPECT_TRUE(host.reports.empty());
    host.release();
  }
}

// Setup leaves time 0, step size 1e-16 and sameTime 0.
TEST(Exports, SameTimeFollowsTheHostsTime) {
  TestHost host;
  ASSERT_EQ(host.setup(nullptr), StatusOk);
  EXPECT_EQ(host.block().time, 0.0);
  EXPECT_EQ(host.block().stepSize, 1e-16);
  EXPECT_EQ(host.block().sameTime, 0);
  ASSERT_EQ(host.initialize(), StatusOk);

  struct Step {
    double time;
    double stepSize;
    int sameTime;
  };
  // The first Evaluate compares with the time 0 that Setup left.
  const Step steps[] = {{0.0, 1e-6, 1}, {1e-3, 1e-3, 0}, {1e-3, 5e-4, 1}, {2e-3, 1e-3, 0}, {1e-3, 1e-3, 0}};
  for (const Step& s : steps) {
    double out[2] = {-7.0, -7.0};
    EXPECT_EQ(host.evaluate({.time = s.time, .stepSize = s.stepSize, .iteration = 1.0}, out), StatusOk);
    const InstanceBlock b = host.block();
    EXPECT_EQ(b.sameTime, s.sameTime) << "time " << s.time;
    EXPECT_EQ(b.time, s.time);
    EXPECT_EQ(b.stepSize, s.stepSize);
    // No element is active: no smaller step asked for, out left as it was.
    EXPECT_EQ(out[0], -7.0);
    EXPECT_EQ(out[1], -7.0);
  }

  // A fresh host whose first Evaluate is at 1e-6, not at Setup's 0, gets sameTime 0.
  TestHost late;
  ASSERT_EQ(late.setup(nullptr), StatusOk);
  ASSERT_EQ(late.initialize(), StatusOk);
  ASSERT_EQ(late.evaluate({.time = 1e-6}), StatusOk);
  EXPECT_EQ(late.block().sameTime, 0);
}

// Runs the same life on a host and returns everything it can observe.
struct Observed {
  std::vector<double> outputs;
  std::vector<double> x, rhs;
  std::vector<Entry> entries;
  std::vector<ServiceCall> calls;
};

// The fixed sequence is Setup, Initialize, Evaluate at 1e-3, AcceptStep and Evaluate at 2e-3.
// betweenCalls runs after each of these, and then outputs 1 to 77, x, rhs, the Jacobian entries
// and the service calls are read before Release. Both runs of a test must use this same sequence
// for expectSame to apply.
void driveOneLife(TestHost& host, const std::function<void()>& betweenCalls, Observed& seen) {
  host.values["Lq"] = 0.25;
  host.values["Mext"] = 1.5;
  ASSERT_EQ(host.setup("2,0.1,Lq,,,,,,,,,,,,,,,,,,Mext"), StatusOk);
  betweenCalls();
  ASSERT_EQ(host.initialize(), StatusOk);
  betweenCalls();
  for (int i = 0; i < kVariableCount; ++i) {
    // Distinct values per unknown: x goes -0.09, -0.08, and so on, and xdot goes 0.3, 0.28, and so
    // on.
    host.setX(i, 0.01 * (i + 1) - 0.1);
    host.setXdot(i, 0.3 - 0.02 * i);
  }
  ASSERT_EQ(host.evaluate({.time = 1e-3}), StatusOk);
  betweenCalls();
  ASSERT_EQ(host.acceptStep(), StatusOk);
  betweenCalls();
  ASSERT_EQ(host.evaluate({.time = 2e-3, .iteration = 1.0}), StatusOk);
  betweenCalls();
  for (int k = 1; k <= 77; ++k) {
    double v = 0.0;
    EXPECT_EQ(host.getOutput(k, v), StatusOk);
    seen.outputs.push_back(v);
  }
  for (int i = 0; i < kVariableCount; ++i) {
    seen.x.push_back(host.x(i));
    seen.rhs.push_back(host.rhs(i));
  }
  for (int k = 0; k < host.entryCount(); ++k) seen.entries.push_back(host.entry(k));
  seen.calls = host.serviceCalls;
  EXPECT_EQ(host.release(), StatusOk);
}

void expectSame(const Observed& a, const Observed& b) {
  // Doubles are compared by bit pattern, so equal NaNs match and 0.0 differs from -0.0. The two
  // runs must agree exactly, not within a tolerance.
  auto bits = [](const std::vector<double>& v) {
    std::vector<std::uint64_t> out;
    for (double d : v) out.push_back(std::bit_cast<std::uint64_t>(d));
    return out;
  };
  EXPECT_EQ(bits(a.outputs), bits(b.outputs));
  EXPECT_EQ(bits(a.x), bits(b.x));
  EXPECT_EQ(bits(a.rhs), bits(b.rhs));
  ASSERT_EQ(a.entries.size(), b.entries.size());
  for (std::size_t k = 0; k < a.entries.size(); ++k) {
    EXPECT_EQ(a.entries[k].row, b.entries[k].row) << "entry " << k;
    EXPECT_EQ(a.entries[k].column, b.entries[k].column) << "entry " << k;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.entries[k].value), std::bit_cast<std::uint64_t>(b.entries[k].value))
        << "entry " << k;
    EXPECT_EQ(a.entries[k].flags, b.entries[k].flags) << "entry " << k;
  }
  ASSERT_EQ(a.calls.size(), b.calls.size());
  for (std::size_t i = 0; i < a.calls.size(); ++i) {
    EXPECT_EQ(a.calls[i].mode, b.calls[i].mode);
    EXPECT_EQ(a.calls[i].text, b.calls[i].text);
    EXPECT_EQ(a.calls[i].in, b.calls[i].in);
  }
}

TEST(Exports, BlocksMovedBetweenCallsWorkUnchanged) {
  Observed still, moved;
  {
    TestHost host;
    driveOneLife(host, [] {}, still);
  }
  TestHost host;
  int moves = 0;
  driveOneLife(
      host,
      [&] {
        // Grow every block the host owns; the stand-in always moves it.
        const std::size_t size = 4096 + 8 * static_cast<std::size_t>(++moves);
        for (GlobalHandle h :
             {host.instanceHandle(), host.recordHandle(), host.dataHandle(), host.jacobianHandle()}) {
          EXPECT_TRUE(memory::move(h, size));
        }
      },
      moved);
  expectSame(still, moved);
}

TEST(Exports, VectorsInOppositeOrderWithGapsBehaveTheSame) {
  // rhs first, then xdot, then x, with gaps before, between and behind them.
  const VectorLayout reversed{.xOffset = 600, .xdotOffset = 296, .rhsOffset = 8, .dataBytes = 880};
  const std::pair<std::size_t, std::size_t> gaps[] = {{0, 8}, {272, 296}, {560, 600}, {864, 880}};

  Observed usual, opposite;
  {
    TestHost host;
    driveOneLife(host, [] {}, usual);
  }
  TestHost host(reversed);
  bool filled = false;
  driveOneLife(
      host,
      [&] {
        // The gaps are filled only once, at the first pause after Setup. Every later write into
        // them would then show at the final check.
        if (filled) return;
        filled = true;  // right after Setup attached the blocks
        auto* p = static_cast<std::uint8_t*>(memory::lock(host.dataHandle()));
        for (const auto& [from, to] : gaps) std::memset(p + from, 0xA5, to - from);
        memory::unlock(host.dataHandle());
      },
      opposite);
  expectSame(usual, opposite);
  // The whole data block is read after the life ends, so a write into any gap at any point of the
  // life is caught.
  const auto data = snapshot(host.dataHandle(), reversed.dataBytes);
  for (const auto& [from, to] : gaps) {
    for (std::size_t i = from; i < to; ++i) {
      EXPECT_EQ(data[i], 0xA5) << "gap byte " << i << " written";
    }
  }
}

}  // namespace
}  // namespace quorvel::testing
