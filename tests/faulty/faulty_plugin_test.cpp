// Faulty plug-ins through quorvel-sim and quorvel-check: every fault must
// stop quorvel-sim with its exit code and a message that names it, and fail
// the quorvel-check row that meets it, with the table printed in full.
#include <cstdlib>

#include "../host/sim_fixture.h"

namespace {

namespace fs = std::filesystem;
using simtest::SimRun;
using simtest::SimTest;

// The cells of column 8 (GND) that the good plug-in leaves out by design.
const char* kAccepted = "0:8,1:8,2:8,3:8,4:8,5:8,8:8,12:8,13:8,21:8";

const char* kNetlist =
    "faulty plug-in\nVW R 0 10\nXM A B C N N N R FREE 0 QUORVEL\nRN N 0 1\n.tran 1m 2m\n.save XM.MI\n";

struct Fault {
  const char* name;          // QUORVEL_FAULT
  const char* failedCheck;   // the quorvel-check row that fails
  const char* checkSays;     // in that row's FAILED line
  int simExit;               // quorvel-sim's exit code; -1: not run there
  const char* simSays;       // in quorvel-sim's message
  const char* library = QUORVEL_FAULTY_PLUGIN;
  int timeLimit = 600;
};

const Fault kFaults[] = {
    {"rhs-nan", "Jacobian", "wrote rhs[0] = nan", 3, "XM: Evaluate wrote rhs[0] = nan at t = "},
    {"rhs-inf", "Jacobian", "wrote rhs[32] = inf", 3, "XM: Evaluate wrote rhs[32] = inf at t = "},
    {"jacobian-nan", "Jacobian", "wrote Jacobian entry 0 = nan", 3, "XM: Evaluate wrote Jacobian entry 0 (row "},
    {"step-nan", "Jacobian", "asked for a step of nan s", 3, "XM: Evaluate asked for a step of nan s at t = "},
    {"step-zero", "Jacobian", "asked for a step of 0 s", 3, "XM: Evaluate asked for a step of 0 s at t = "},
    {"step-negative", "Jacobian", "asked for a step of -1e-06 s", 3, "XM: Evaluate asked for a step of -1e-06 s"},
    {"find-output-range", "outputs", "FindOutput(V1A) gave 99, expected 1", 2,
     "XM: FindOutput(MI) answered 99, not an index from 0 to "},
    {"output-nan", "outputs", "GetOutput(1) answered nan", 3, "XM: GetOutput("},
    {"segv", "lock counts", "crashed with SIGSEGV (Segmentation fault) in Evaluate", -1, ""},
    {"abort", "lock counts", "crashed with SIGABRT (Aborted) in Evaluate", -1, ""},
    {"hang", "lock counts", "did not finish within 2 s (--time-limit) in AcceptStep", -1, "", QUORVEL_FAULTY_PLUGIN, 2},
    {"", "exports", "missing: UDCmodelOpt", 2, "does not export UDCmodelOpt", QUORVEL_FAULTY_NO_MODEL_OPT},
    {"init-size", "UDMInit", "instance block size 0 not filled in", 2, "UDMInit announced an instance block of 0"},
    {"walk-repeat", "ListNodeInfo2 walk", "repeats a name of its kind", -1, ""},
    {"entry-outside", "Setup and Initialize", "lies outside the 33 unknowns", 2,
     "XM: Initialize placed Jacobian entry 0 at row 9999"},
    {"lock-leak", "lock counts", "lock count of the instance block is 1 after call type 8", -1, ""},
    {"slope-wrong", "Jacobian", "differ from the residual's slope", -1, ""},
    {"leak", "create/Release cycles", "memory is kept after Release", -1, ""},
};

void PrintTo(const Fault& f, std::ostream* out) { *out << (f.name[0] != '\0' ? f.name : f.library); }

class FaultyPluginTest : public SimTest, public ::testing::WithParamInterface<Fault> {
 protected:
  void TearDown() override {
    unsetenv("QUORVEL_FAULT");
    SimTest::TearDown();
  }
};

std::string caseName(const ::testing::TestParamInfo<Fault>& info) {
  std::string name = info.param.name[0] != '\0' ? info.param.name : "no_model_opt";
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

using CheckerFaultTest = FaultyPluginTest;
using SimulatorFaultTest = FaultyPluginTest;

TEST_P(CheckerFaultTest, FailsTheRowAndPrintsTheWholeTable) {
  const Fault& f = GetParam();
  setenv("QUORVEL_FAULT", f.name, 1);
  // Under AddressSanitizer the child's SIGSEGV would become the sanitizer's
  // report and an abort; the checker is to see the signal itself.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const bool hadOptions = sanitizer != nullptr;
  const std::string before = hadOptions ? sanitizer : "";
  if (std::string(f.name) == "segv") setenv("ASAN_OPTIONS", (before + ":handle_segv=0").c_str(), 1);
  const SimRun r = spawn({QUORVEL_CHECK, f.library, "--accept", kAccepted, "--cycles", "200", "--iterates", "1",
                          "--time-limit", std::to_string(f.timeLimit)});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("FAILED " + std::string(f.failedCheck) + ": "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(f.checkSays), std::string::npos) << r.out;
  // The checks after one that crashed or hung still ran.
  if (std::string(f.failedCheck) == "lock counts") {
    EXPECT_NE(r.out.find("create/Release cycles"), std::string::npos) << r.out;
  }
  if (hadOptions)
    setenv("ASAN_OPTIONS", before.c_str(), 1);
  else
    unsetenv("ASAN_OPTIONS");
}

TEST_P(SimulatorFaultTest, StopsWithTheAnswerNamed) {
  const Fault& f = GetParam();
  setenv("QUORVEL_FAULT", f.name, 1);
  const SimRun r = run(kNetlist, {"-q", "--plugin", f.library});
  EXPECT_EQ(r.exitCode, f.simExit) << r.err;
  EXPECT_NE(r.err.find(f.simSays), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Faults, CheckerFaultTest, ::testing::ValuesIn(kFaults), caseName);

// The rows quorvel-sim runs too. Left out: the faults that only the
// checker's own checks look for (a repeated name, a kept lock, a wrong
// slope, kept memory), and crashes and hangs, which no host survives.
std::vector<Fault> simulatedFaults() {
  std::vector<Fault> faults;
  for (const Fault& f : kFaults)
    if (f.simExit >= 0) faults.push_back(f);
  return faults;
}
INSTANTIATE_TEST_SUITE_P(Faults, SimulatorFaultTest, ::testing::ValuesIn(simulatedFaults()), caseName);

// The good plug-in passes; a copy whose answers differ by 1e-9 relative in
// one rhs value does not pass `compare`.
TEST_F(SimTest, CompareFindsAListingThatDiffers) {
  const auto listing = [&](const char* fault, const char* name) {
    setenv("QUORVEL_FAULT", fault, 1);
    const SimRun r = spawn({QUORVEL_CHECK, "list", QUORVEL_FAULTY_PLUGIN});
    unsetenv("QUORVEL_FAULT");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return write(name, r.out);
  };
  const auto good = listing("", "good.txt"), nudged = listing("rhs-nudge", "nudged.txt");
  EXPECT_EQ(spawn({QUORVEL_CHECK, "compare", good.string(), listing("", "again.txt").string()}).exitCode, 0);
  const SimRun r = spawn({QUORVEL_CHECK, "compare", good.string(), nudged.string()});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find("listings differ"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("step1.rhs 0 "), std::string::npos) << r.out;
}

// A truncated copy of the plug-in is refused before the loader maps it:
// cut inside the ELF header, the program headers, the segments and the
// section headers.
TEST_F(SimTest, TruncatedPluginIsRefusedWithExitCode2) {
  const auto size = fs::file_size(QUORVEL_PLUGIN);
  for (const std::uintmax_t keep : {std::uintmax_t{40}, std::uintmax_t{200}, size / 2, size - 1}) {
    const fs::path cut = dir_ / ("cut" + std::to_string(keep) + ".so");
    fs::copy_file(QUORVEL_PLUGIN, cut);
    fs::resize_file(cut, keep);
    const SimRun described = spawn({QUORVEL_SIM, "describe", cut.string()});
    EXPECT_EQ(described.exitCode, 2) << keep << ": " << described.err;
    EXPECT_NE(described.err.find("truncated"), std::string::npos) << keep << ": " << described.err;
    if (keep != size / 2) continue;
    const SimRun ran = run(kNetlist, {"-q", "--plugin", cut.string()});
    EXPECT_EQ(ran.exitCode, 2) << ran.err;
    EXPECT_NE(ran.err.find("truncated"), std::string::npos) << ran.err;
    const SimRun checked = spawn({QUORVEL_CHECK, cut.string()});
    EXPECT_EQ(checked.exitCode, 2) << checked.err;
    EXPECT_NE(checked.err.find("truncated"), std::string::npos) << checked.err;
  }
}

}  // namespace
