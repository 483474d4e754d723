#include "devices/instance_quantities.h"

#include <algorithm>
#include <numeric>
#include <random>

namespace qsim {

namespace {

// Sets the services for the calls into plug-ins while it lives.
class ServicesScope {
 public:
  explicit ServicesScope(HostServices& services) : before_(PluginLibrary::setActiveServices(&services)) {}
  ~ServicesScope() { PluginLibrary::setActiveServices(before_); }
  ServicesScope(const ServicesScope&) = delete;
  ServicesScope& operator=(const ServicesScope&) = delete;

 private:
  HostServices* before_;
};

// x[plus], or x[plus] - x[minus].
struct Combination {
  std::size_t plus;
  std::size_t minus;  // kNone: none
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  double of(const std::vector<double>& x) const { return minus == kNone ? x[plus] : x[plus] - x[minus]; }
};

// Every x[i] and x[i] - x[j] equal to `value`; `order` sorts x. For each
// i the x[j] near x[i] - value are found by bisection and compared as
// x[i] - x[j]: the probes' values lie in [-2, 2], where a difference that
// rounds to `value` puts x[j] within 1e-15 of x[i] - value. Trying every
// pair cost 1.3 million instructions at every start for a plug-in of 33
// unknowns and 77 outputs; the whole probe now takes 0.34 million.
std::vector<Combination> combinationsEqualTo(const std::vector<double>& x, const std::vector<std::size_t>& order,
                                             double value) {
  constexpr double kReach = 1e-12;
  std::vector<Combination> found;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] == value) found.push_back({i, Combination::kNone});
    const double near = x[i] - value;
    auto k = std::lower_bound(order.begin(), order.end(), near - kReach,
                              [&](std::size_t j, double bound) { return x[j] < bound; });
    for (; k != order.end() && x[*k] <= near + kReach; ++k)
      if (*k != i && x[i] - x[*k] == value) found.push_back({i, *k});
  }
  return found;
}

struct Probe {
  std::vector<double> x;
  std::vector<double> outputs;
};

// Two Newton iterations of a first step, ending at its size, whose minimum
// size is its size, so that a plug-in has no shorter step to ask for. Values in [-2, 2] from a
// fixed seed: distinct, and the same in every run.
bool probe(PluginInstance& instance, int outputCount, Probe (&probes)[2]) {
  std::mt19937_64 random(0x51d3c0de);
  std::uniform_real_distribution<double> uniform(-2.0, 2.0);
  constexpr double kStep = 1e-3;
  for (int k = 0; k < 2; ++k) {
    Probe& p = probes[k];
    for (int i = 0; i < instance.variableCount(); ++i) {
      p.x.push_back(uniform(random));
      instance.x[i] = p.x.back();
      instance.xdot[i] = uniform(random);
    }
    const double in[6] = {0.0, kStep, kStep, 1.0 / kStep, static_cast<double>(k), kStep};
    double newStep = 0.0;
    if (instance.evaluate(in, &newStep)) return false;
    for (int index = 1; index <= outputCount; ++index) p.outputs.push_back(instance.getOutput(index));
  }
  return true;
}

}  // namespace

std::vector<VariableTerms> outputsAsVariables(const PluginLibrary& library, const std::string& instanceName,
                                              const std::string& parameterText, HostServices& services) {
  const int outputCount = static_cast<int>(library.description().outputs().size());
  std::vector<VariableTerms> result(static_cast<std::size_t>(outputCount));
  Probe probes[2];
  {
    const ServicesScope scope(services);
    try {
      PluginInstance instance(library, instanceName);
      instance.setup(parameterText);
      instance.initialize();
      if (!probe(instance, outputCount, probes)) return result;
    } catch (const PluginError&) {
      return result;
    }
  }
  std::vector<std::size_t> order(probes[0].x.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return probes[0].x[a] < probes[0].x[b]; });
  for (std::size_t k = 0; k < result.size(); ++k) {
    std::vector<Combination> found = combinationsEqualTo(probes[0].x, order, probes[0].outputs[k]);
    std::erase_if(found, [&](const Combination& c) { return c.of(probes[1].x) != probes[1].outputs[k]; });
    if (found.size() != 1) continue;
    result[k].emplace_back(static_cast<int>(found[0].plus), 1.0);
    if (found[0].minus != Combination::kNone) result[k].emplace_back(static_cast<int>(found[0].minus), -1.0);
  }
  return result;
}

}  // namespace qsim
