// The parameter text of Setup and the host's evaluation of the parameters
// given by name, as a host sees them: slot values, the host's own buffer,
// the kept texts, the reports and the exact sequence of service calls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "component/number_parser.h"
#include "component/description_table.h"
#include "test_host.h"

namespace quorvel::testing {
namespace {

// Turns a Param into its index in the instance block's params array; the k constants below name
// the slots these tests touch.
constexpr int slot(Param p) { return static_cast<int>(p); }
constexpr int kR1 = slot(Param::R1), kL1D = slot(Param::L1D), kL1Q = slot(Param::L1Q), kKE = slot(Param::KE),
              kP = slot(Param::P), kI1A0 = slot(Param::I1A0), kKVSC = slot(Param::KVSC), kKSTK = slot(Param::KSTK),
              kMFRCCH = slot(Param::MFRCCH), kMEXT = slot(Param::MEXT), kPHIL = slot(Param::PHIL);

// Expects 0 <= i < kParameterCount; expected values fall back to this table's default for every
// slot a case leaves unnamed.
double defaultOf(int i) { return kParameters[static_cast<std::size_t>(i)].defaultValue; }

// A parameter text with the given items at their positions, empty items
// between them.
std::string itemsAt(const std::map<int, std::string>& items) {
  std::string text;
  // The highest key sets the item count, so {{2, "x"}} gives ",,x"; an empty map gives one empty
  // item, which is the empty text.
  const int last = items.empty() ? 0 : items.rbegin()->first;
  for (int i = 0; i <= last; ++i) {
    if (i > 0) text += ',';
    const auto found = items.find(i);
    if (found != items.end()) text += found->second;
  }
  return text;
}

// Joins count copies with commas and appends tail as is, so ("2", 3, ",9") gives "2,2,2,9".
std::string repeatItem(const std::string& item, int count, const std::string& tail = "") {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i > 0 ? "," : "") + item;
  return text + tail;
}

// Expected values come from the same parser as Setup's, so cases compare exactly without rounding
// doubts.
double parsed(const char* text) { return ParseNumber(text).value; }

// Every slot numeric with its default, except the given values.
void expectNumericSlots(const InstanceBlock& b, const std::map<int, double>& values) {
  // A slot that stayed numeric must carry no kept text, and any slot not in values must hold its
  // default.
  for (int i = 0; i < kParameterCount; ++i) {
    const auto found = values.find(i);
    const double expected = found != values.end() ? found->second : defaultOf(i);
    EXPECT_EQ(b.params[i].isNumeric, 1) << "slot " << i;
    EXPECT_EQ(b.params[i].value, expected) << "slot " << i;
    EXPECT_EQ(b.params[i].sourceText, nullptr) << "slot " << i;
  }
}

int textCount(const InstanceBlock& b) {
  int n = 0;
  for (const ParameterSlot& s : b.params) n += s.sourceText != nullptr;
  return n;
}

TEST(ParameterText, NumbersDefaultsEmptyItemsAndClamping) {
  const struct {
    std::string text;
    std::map<int, double> values;
  } cases[] = {
      {"", {}},
      {"2,0.1", {{kR1, 2.0}, {kL1D, parsed("0.1")}}},
      {",,0.2", {{kL1Q, parsed("0.2")}}},
      {"5,,7,", {{kR1, 5.0}, {kL1Q, 7.0}}},
      {"0", {{kR1, 1e-16}}},
      {"-3", {{kR1, 1e-16}}},
      {"2k", {{kR1, 2000.0}}},
      {itemsAt({{kL1D, "3m"}}), {{kL1D, parsed("3m")}}},
      {itemsAt({{kP, "0.5"}}), {{kP, 1.0}}},
      {itemsAt({{kP, "2.5"}}), {{kP, parsed("2.5")}}},  // bounded, never rounded
      {itemsAt({{kKSTK, "1e20"}}), {{kKSTK, 1e16}}},
      {itemsAt({{kI1A0, "-2e16"}}), {{kI1A0, -1e16}}},
      {itemsAt({{kKVSC, "-1"}}), {{kKVSC, 0.0}}},
      {itemsAt({{kKE, "1e-16"}}), {{kKE, parsed("1e-16")}}},
  };
  // A fresh host per case means no slot carries over, and bounding a value must raise no report.
  for (const auto& c : cases) {
    SCOPED_TRACE("text '" + c.text + "'");
    TestHost host;
    ASSERT_EQ(host.setup(c.text.c_str()), StatusOk);
    expectNumericSlots(host.block(), c.values);
    EXPECT_TRUE(host.reports.empty());
  }
  TestHost host;
  // A null text behaves as the empty text, with every slot numeric at its default.
  ASSERT_EQ(host.setup(nullptr), StatusOk);
  expectNumericSlots(host.block(), {});
}

// Setup takes 26 items; any item beyond, even an empty one or a name, raises one warning and is
// not kept.
TEST(ParameterText, MoreThan26ItemsWarnAndTheFirst26StayInForce) {
  const struct {
    std::string text;
    bool warns;
  } cases[] = {
      {repeatItem("2", 26), false},
      {repeatItem("2", 27), true},
      {repeatItem("2", 26, ","), true},  // the trailing comma opens item 27
      {repeatItem("2", 26, ",name"), true},
      {repeatItem("2", 26, ",9,9,9"), true},
      {std::string(26, ','), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text '" + c.text + "'");
    TestHost host;
    ASSERT_EQ(host.setup(c.text.c_str()), StatusOk);
    EXPECT_EQ(host.reports.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_TRUE(reported(host.reports, SeverityWarning, "Quorvel: Too many parameters in model definition!"));
    }
    const InstanceBlock b = host.block();
    EXPECT_EQ(textCount(b), 0) << "an ignored item was kept";
    // Only cases whose first 26 items are all "2" check a value; kPHIL is among the first 26
    // slots, so it keeps 2.0 despite the warning.
    if (c.text[0] == '2') {
      EXPECT_EQ(b.params[kPHIL].value, 2.0);
    }
  }
}

TEST(ParameterText, CommasAreReplacedInTheHostsBuffer) {
  TestHost host;
  char text[] = "1,2,Rs,,x y";
  // The buffer is the test's own array, so what Setup writes into it stays visible after the call.
  ASSERT_EQ(host.call(CallSetup, text, nullptr, nullptr), StatusOk);
  // Each comma becomes a NUL, the empty item a lone NUL between two, and the final terminator is
  // untouched; sizeof text covers all 12 bytes.
  EXPECT_EQ(std::memcmp(text, "1\0" "2\0" "Rs\0" "\0" "x y\0", sizeof text), 0);
  EXPECT_STREQ(text, "1");

  // The kept texts are copies, not pointers into the host's buffer.
  std::memset(text, '#', sizeof text - 1);
  // Overwriting the buffer first shows the slots hold their own copies: "Rs" is item 2, slot kL1Q,
  // and "x y" is item 4.
  const InstanceBlock b = host.block();
  EXPECT_STREQ(b.params[kL1Q].sourceText, "Rs");
  EXPECT_STREQ(b.params[4].sourceText, "x y");
  EXPECT_EQ(host.release(), StatusOk);
}

TEST(ParameterText, TextItemsAreKeptUntilReleaseFreesThem) {
  TestHost host;
  // Items split as "Rs", " L d ", "3", "   ", "" and "2k"; only the three that do not parse as
  // numbers become texts.
  ASSERT_EQ(host.setup("Rs, L d ,3,   ,,2k"), StatusOk);
  InstanceBlock b = host.block();
  const struct {
    int slot;
    const char* text;
  } kept[] = {{kR1, "Rs"}, {kL1D, " L d "}, {3, "   "}};  // blanks kept, a blanks-only item is no number
  for (const auto& k : kept) {
    EXPECT_EQ(b.params[k.slot].isNumeric, 0) << k.slot;
    EXPECT_STREQ(b.params[k.slot].sourceText, k.text);
    EXPECT_EQ(b.params[k.slot].value, defaultOf(k.slot)) << "the default stands until the host evaluates";
  }
  EXPECT_EQ(b.params[kL1Q].value, 3.0);
  EXPECT_EQ(textCount(b), 3);

  // Initialize hands the texts to the host unchanged, blanks included.
  ASSERT_EQ(host.initialize(), StatusOk);
  // Initialize looks the texts up in slot order, one Lookup call per kept text.
  std::vector<std::string> lookedUp;
  for (const ServiceCall& c : host.serviceCalls)
    if (c.mode == ServiceLookup) lookedUp.push_back(c.text);
  EXPECT_EQ(lookedUp, (std::vector<std::string>{"Rs", " L d ", "   "}));

  // Release frees the three texts and nulls the slots (a leak or a double
  // free shows in the sanitizer run); a second Release finds nothing to free.
  EXPECT_EQ(host.release(), StatusOk);
  b = host.block();
  EXPECT_EQ(textCount(b), 0);
  EXPECT_EQ(b.params[kL1Q].value, 3.0) << "Release changes nothing but the texts";
  EXPECT_EQ(b.params[kR1].isNumeric, 0);
  EXPECT_EQ(host.release(), StatusOk);
  EXPECT_EQ(textCount(host.block()), 0);
}

// The parameters given by name in the tests below, and the host's answers.
const std::map<int, std::string> kNamedItems = {{kR1, "Rs"}, {kP, "Pp"}, {kMFRCCH, "Mch"}, {kMEXT, "Mext"}};

// Rs at 0 and Pp at 0.3 lie below the bounds of R1 and P, so the stored 1e-16 and 1.0 show that
// host values are bounded like Setup's; Mch answers 2 omega as a characteristic.
void answerNamedItems(TestHost& host) {
  host.values["Rs"] = 0.0;    // below the bound of R1
  host.values["Pp"] = 0.3;    // below the bound of P
  host.values["Mext"] = 5.0;
  host.characteristics["Mch"] = [](double omega) { return 2.0 * omega; };
}

// Drops the instance-name queries so a test can compare only the lookup and value calls.
std::vector<ServiceCall> withoutInstanceInfo(const std::vector<ServiceCall>& calls) {
  std::vector<ServiceCall> rest;
  for (const ServiceCall& c : calls)
    if (c.mode != ServiceInstanceInfo) rest.push_back(c);
  return rest;
}

// The size is asserted first, so the loop never reads past either vector; each call is compared by
// mode, text and inputs.
void expectCalls(const std::vector<ServiceCall>& actual, const std::vector<ServiceCall>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].mode, expected[i].mode) << "call " << i;
    EXPECT_EQ(actual[i].text, expected[i].text) << "call " << i;
    EXPECT_EQ(actual[i].in, expected[i].in) << "call " << i;
  }
}

// Lookups are counted from 0 in slot order: Rs gets (1, 0), Pp (1, 1), Mch as the third lookup (2,
// 2) and Mext (1, 3); each value lookup is followed at once by a ServiceValue call with its pair.
TEST(HostEvaluation, LookupDirectlyFollowedByEvaluationAndCharacteristicQueryInEvaluate) {
  TestHost host;
  answerNamedItems(host);
  ASSERT_EQ(host.setup(itemsAt(kNamedItems).c_str()), StatusOk);
  ASSERT_EQ(host.initialize(), StatusOk);
  // The host numbers lookups (1, n) for values and (2, n) for characteristics.
  expectCalls(host.serviceCalls, {{ServiceInstanceInfo, "", {}},
                                  {ServiceLookup, "Rs", {}},
                                  {ServiceValue, "", {1.0, 0.0}},
                                  {ServiceLookup, "Pp", {}},
                                  {ServiceValue, "", {1.0, 1.0}},
                                  {ServiceLookup, "Mch", {}},  // a characteristic: lookup only
                                  {ServiceLookup, "Mext", {}},
                                  {ServiceValue, "", {1.0, 3.0}}});
  InstanceBlock b = host.block();
  EXPECT_EQ(b.params[kR1].value, 1e-16);
  EXPECT_EQ(b.params[kP].value, 1.0);
  EXPECT_EQ(b.params[kMEXT].value, 5.0);
  // The characteristic's slot holds no value of its own and keeps 0.0; only its pair (2, 2) is
  // stored.
  EXPECT_EQ(b.params[kMFRCCH].value, 0.0);
  EXPECT_EQ(b.params[kMFRCCH].hostRef1, 2);
  EXPECT_EQ(b.params[kMFRCCH].hostRef2, 2);

  // The characteristic is queried only while its element is active; switch
  // it on here so that the query shows whatever the element decides.
  host.editBlock([](InstanceBlock& block) { block.enableFlags.characteristicEnabled = 1; });
  const double omegas[] = {3.0, -1.25};
  double time = 0.0;
  // In Evaluate every value given by name is fetched again with its stored pair, and the
  // characteristic is queried last with that pair and omega.
  for (double omega : omegas) {
    host.serviceCalls.clear();
    host.values["Rs"] = 2.0 + omega;  // values given by name follow the host
    host.setX(8, 0.5);
    // The two variables differ by omega, which is the third input the characteristic query is
    // expected to pass.
    host.setX(19, 0.5 + omega);
    time += 1e-3;
    ASSERT_EQ(host.evaluate({.time = time}), StatusOk);
    expectCalls(host.serviceCalls, {{ServiceValue, "", {1.0, 0.0}},
                                    {ServiceValue, "", {1.0, 1.0}},
                                    {ServiceValue, "", {1.0, 3.0}},
                                    {ServiceCharacteristic, "", {2.0, 2.0, omega}}});
    b = host.block();
    EXPECT_EQ(b.params[kR1].value, 2.0 + omega);
    // The characteristic's answer, 2 omega, never lands in its slot.
    EXPECT_EQ(b.params[kMFRCCH].value, 0.0);
  }
  host.release();
}

// Each value of the lookup's pair is truncated toward zero, so 3.9 gives 3 and -2.7 gives -2;
// values outside the 32-bit range, NaN and infinities give 0.
TEST(HostEvaluation, ReferenceNumbersAreTruncatedInto32Bits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double out[2];
    std::int32_t refs[2];
  } cases[] = {
      {{3.9, -2.7}, {3, -2}},
      {{-0.5, 2147483647.9}, {0, 2147483647}},
      {{-2147483648.9, 7.0}, {-2147483647 - 1, 7}},
      // No 32-bit truncation exists for these; the component keeps 0 rather
      // than convert out of range.
      {{nan, 1e12}, {0, 0}},
      {{-inf, inf}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.out[0]) + ", " + std::to_string(c.out[1]));
    TestHost host;
    host.overrideLookup = true;
    host.lookupOut[0] = c.out[0];
    host.lookupOut[1] = c.out[1];
    ASSERT_EQ(host.setup(itemsAt({{kMEXT, "Mext"}}).c_str()), StatusOk);
    ASSERT_EQ(host.initialize(), StatusOk);
    ASSERT_EQ(host.evaluate({.time = 1e-3}), StatusOk);
    // The stored pair goes back as doubles, once in Initialize and once in Evaluate, hence two
    // identical ServiceValue calls.
    const std::vector<double> passed = {static_cast<double>(c.refs[0]), static_cast<double>(c.refs[1])};
    expectCalls(withoutInstanceInfo(host.serviceCalls),
                {{ServiceLookup, "Mext", {}}, {ServiceValue, "", passed}, {ServiceValue, "", passed}});
    EXPECT_EQ(host.block().params[kMEXT].hostRef1, c.refs[0]);
    EXPECT_EQ(host.block().params[kMEXT].hostRef2, c.refs[1]);
    host.release();
  }
}

// With nothing written, every fetched value is 0 before bounding, so R1 rises to 1e-16 and P to
// 1.0 while I1A0 and MEXT stay 0; the state must be the same before and after an Evaluate.
TEST(HostEvaluation, HostThatWritesNothingYieldsClampedZeros) {
  TestHost host;
  host.writeNothing = true;
  ASSERT_EQ(host.setup(itemsAt({{kR1, "Rs"}, {kP, "Pp"}, {kI1A0, "Ia"}, {kMEXT, "Mext"}}).c_str()), StatusOk);
  ASSERT_EQ(host.initialize(), StatusOk);
  for (int round = 0; round < 2; ++round) {
    const InstanceBlock b = host.block();
    EXPECT_EQ(b.params[kR1].value, 1e-16);
    EXPECT_EQ(b.params[kP].value, 1.0);
    EXPECT_EQ(b.params[kI1A0].value, 0.0);
    EXPECT_EQ(b.params[kMEXT].value, 0.0);
    EXPECT_EQ(b.params[kR1].hostRef1, 0);
    EXPECT_EQ(b.instanceName[0], '\0');
    ASSERT_EQ(host.evaluate({.time = 1e-3}), StatusOk);
  }
  EXPECT_TRUE(host.reports.empty());
  host.release();
}

// An instance-name result of 1 counts as a failure: the name as written is kept, one warning is
// reported, and Initialize still returns StatusOk.
TEST(HostEvaluation, FailedInstanceNameIsReportedAndInitializeCompletes) {
  const std::string tail = " : Error retrieving model instance name !";
  const std::string longName(260, 'N');  // fills the buffer, no terminator
  const struct {
    std::string name;
    bool writeNothing;
    std::string stored;
    std::string message;
  } cases[] = {
      {"XM1", false, "XM1", "Quorvel - XM1" + tail},
      {"XM1", true, "", "Quorvel - " + tail},
      {longName, false, std::string(259, 'N'), ("Quorvel - " + std::string(259, 'N') + tail).substr(0, 259)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 8) + (c.writeNothing ? " (not written)" : ""));
    TestHost host;
    host.instanceName = c.name;
    host.instanceNameResult = 1;
    host.writeNothing = c.writeNothing;
    host.values["Mext"] = 4.0;
    ASSERT_EQ(host.setup(itemsAt({{kMEXT, "Mext"}}).c_str()), StatusOk);
    EXPECT_EQ(host.initialize(), StatusOk);
    const InstanceBlock b = host.block();
    // A 260-character name with no terminator is cut to 259 characters, and the warning text is
    // also cut to 259 characters.
    EXPECT_EQ(std::string(b.instanceName), c.stored);
    ASSERT_EQ(host.reports.size(), 1u);
    EXPECT_EQ(host.reports[0].level, SeverityWarning);
    EXPECT_EQ(host.reports[0].text, c.message);
    EXPECT_LE(host.reports[0].text.size(), 259u);
    // The rest of Initialize ran: the parameter was looked up and the whole
    // Jacobian pattern declared.
    EXPECT_EQ(b.params[kMEXT].value, c.writeNothing ? 0.0 : 4.0);
    EXPECT_EQ(host.serviceCalls.back().mode, ServiceValue);
    // 149 is the entry total the declared Jacobian pattern reaches when Initialize runs to its
    // end.
    EXPECT_EQ(b.entryTotal, 149);
    host.release();
  }
}

}  // namespace
}  // namespace quorvel::testing
