/*
 * Finds two kinds of fault in the netlist's graph, loops of voltage-setting branches and parts of
 * the circuit cut off by inductors and current sources whose currents at time 0 do not balance,
 * and appends one NetlistError per finding. A Graph numbers every node name once, with node 0
 * first, and both checks share it. sourceLoops grows a spanning forest of voltage sources with
 * disjoint sets and reads each loop back out of that forest. inductorCuts groups nodes into parts
 * and sums the currents crossing each part's boundary at time 0.
 */
#include "checks/structure_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "kinds/element_kind.h"
#include "netlist/disjoint_sets.h"

namespace qsim {

namespace {

// Dense numbering of node names: node 0 always gets index 0, then each new name from element
// branches and instance pins in order of appearance.
class Graph {
 public:
  explicit Graph(const Netlist& netlist) {
    index("0");
    for (const auto& element : netlist.elements)
      forEachBranch(element, [&](const std::string& a, const std::string& b, Role, const Location&, const Location&) {
        index(a);
        index(b);
      });
    for (const auto& instance : netlist.instances)
      for (const auto& node : instance.nodes) index(node.text);
  }
  // Returns the name's index, giving an unseen name the next index; a name seen before keeps its
  // first index.
  std::size_t index(const std::string& name) {
    auto [it, inserted] = nodes_.emplace(name, names_.size());
    if (inserted) names_.push_back(name);
    return it->second;
  }
  std::size_t size() const { return names_.size(); }
  const std::string& name(std::size_t node) const { return names_[node]; }

 private:
  std::map<std::string, std::size_t> nodes_;
  std::vector<std::string> names_;
};

std::string elementList(const Netlist& netlist, std::vector<std::size_t> elements) {
  std::sort(elements.begin(), elements.end());
  std::string text;
  constexpr std::size_t kListed = 8;
  for (std::size_t k = 0; k < elements.size() && k < kListed; ++k) {
    const Element& element = netlist.elements[elements[k]];
    if (k > 0) text += k + 1 == elements.size() ? " and " : ", ";
    text += shown(element.name) + " (line " + std::to_string(element.where.line) + ")";
  }
  if (elements.size() > kListed) text += " and " + std::to_string(elements.size() - kListed) + " more";
  return text;
}

// The voltage sources on the path between two nodes of a forest of sources.
std::vector<std::size_t> pathInForest(const std::vector<std::vector<std::pair<std::size_t, std::size_t>>>& forest,
                                      std::size_t from, std::size_t to) {
  // Breadth-first search from `from`, recording for each reached node the node and source it was
  // reached by; the entry of `from` points to itself, so it is never queued again.
  std::vector<std::pair<std::size_t, std::size_t>> cameBy(forest.size(), {SIZE_MAX, SIZE_MAX});  // node, element
  std::vector<std::size_t> queue{from};
  cameBy[from] = {from, SIZE_MAX};
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::size_t node = queue[head];
    if (node == to) break;
    for (const auto& [next, element] : forest[node])
      if (cameBy[next].first == SIZE_MAX) {
        cameBy[next] = {node, element};
        queue.push_back(next);
      }
  }
  // Walks the predecessors back from `to`; a `to` that was never reached gives an empty path.
  std::vector<std::size_t> path;
  for (std::size_t node = to; node != from && cameBy[node].first != SIZE_MAX; node = cameBy[node].first)
    path.push_back(cameBy[node].second);
  return path;
}

// Each voltage-setting branch either joins two sets and becomes an edge of the forest, or its ends
// are already joined by sources. The loop reported is then the forest path between its ends plus
// the new source, so each extra source gives one error.
void sourceLoops(const Netlist& netlist, Graph& graph, std::vector<NetlistError>& errors) {
  DisjointSets sets(graph.size());
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> forest(graph.size());
  for (std::size_t e = 0; e < netlist.elements.size(); ++e) {
    const Element& element = netlist.elements[e];
    forEachBranch(element, [&](const std::string& node1, const std::string& node2, Role role, const Location&,
                               const Location&) {
      if (role != Role::SetsVoltage) return;
      const std::size_t a = graph.index(node1), b = graph.index(node2);
      if (a == b) {
        errors.emplace_back(element.where, "voltage source " + shown(element.name) + " has both ends on node " +
                                               shown(node1) + ": it is a loop by itself");
        return;
      }
      if (sets.join(a, b)) {
        forest[a].emplace_back(b, e);
        forest[b].emplace_back(a, e);
        return;
      }
      std::vector<std::size_t> loop = pathInForest(forest, a, b);
      loop.push_back(e);
      errors.emplace_back(element.where, "voltage sources " + elementList(netlist, loop) +
                                             " form a loop: their values cannot all hold at once");
    });
  }
}

// Reports each part, other than the one holding node 0, whose boundary is crossed only by
// inductors and current sources whose currents are all known at time 0 and do not sum to zero.
void inductorCuts(const Netlist& netlist, Expressions& expressions, Graph& graph, std::vector<NetlistError>& errors) {
  // Parts joined by everything but inductors and current sources; the
  // control nodes of E, G and S draw no current and join nothing.
  DisjointSets parts(graph.size());
  for (const auto& element : netlist.elements)
    forEachBranch(element, [&](const std::string& a, const std::string& b, Role role, const Location&, const Location&) {
      if (!element.kind->holdsCurrent && role != Role::SetsCurrent) parts.join(graph.index(a), graph.index(b));
    });
  // Every pin of an instance joins its first pin's part, so the plug-in is never the boundary of a
  // cut.
  for (const auto& instance : netlist.instances)
    for (const auto& node : instance.nodes) parts.join(graph.index(instance.nodes.front().text), graph.index(node.text));
  const std::size_t ground = parts.find(graph.index("0"));

  struct Cut {
    std::vector<std::size_t> elements;
    bool hasInductor = false;
    bool currentsKnown = true;  // false: a source whose current at time 0 depends on the circuit
    double leaving = 0.0;  // current out of the part at time 0
    double scale = 0.0;
  };
  std::map<std::size_t, Cut> cuts;
  for (std::size_t e = 0; e < netlist.elements.size(); ++e) {
    const Element& element = netlist.elements[e];
    // Only inductors and current sources can cross a part's boundary; an element with both ends in
    // one part lies inside it.
    if ((!element.kind->holdsCurrent && !element.setsCurrent()) || !element.outputs.empty()) continue;
    const std::size_t a = parts.find(graph.index(element.node1)), b = parts.find(graph.index(element.node2));
    if (a == b) continue;
    // An inductor's current flows from node1 to node2 through it, and so
    // does a current source's.
    const bool holds = element.kind->holdsCurrent;
    const bool known = holds || (element.kind->syntax == Syntax::Waveform && element.waveform.circuitExpression.text.empty());
    // An inductor uses its IC= value, or 0 without one; a waveform source without a circuit
    // expression uses its value at time 0; any other source marks its parts as not checkable
    // through currentsKnown.
    const double current = holds ? element.initial.value_or(0.0)
                           : known             ? element.waveform.at(0.0, expressions)
                                               : 0.0;
    // The element's current leaves node1's part (+1) and enters node2's (-1); the ground part
    // takes no entry, since it is never reported.
    for (const auto& [part, sign] : {std::pair{a, 1.0}, std::pair{b, -1.0}}) {
      if (part == ground) continue;
      Cut& cut = cuts[part];
      cut.elements.push_back(e);
      cut.hasInductor = cut.hasInductor || holds;
      cut.currentsKnown = cut.currentsKnown && known;
      cut.leaving += sign * current;
      cut.scale += std::fabs(current);
    }
  }
  for (const auto& [part, cut] : cuts) {
    // Without an inductor the part has no path to the reference at all,
    // which the circuit reports with the node.
    if (!cut.hasInductor || !cut.currentsKnown || std::fabs(cut.leaving) <= 1e-9 * cut.scale + 1e-15) continue;
    std::string nodes;
    std::size_t count = 0;
    // Names at most four nodes of the part, in index order, but counts all of them for the "..."
    // and for the plural.
    for (std::size_t node = 0; node < graph.size(); ++node)
      if (parts.find(node) == part && count++ < 4) {
        if (!nodes.empty()) nodes += ' ';
        nodes += shown(graph.name(node));
      }
    if (count > 4) nodes += " ...";
    char amount[80];
    std::snprintf(amount, sizeof amount, "%.6g", cut.leaving);
    // The error is placed at the lowest-indexed element of the cut.
    const Element& first = netlist.elements[*std::min_element(cut.elements.begin(), cut.elements.end())];
    errors.emplace_back(first.where, "only inductors and current sources, " + elementList(netlist, cut.elements) +
                                         ", join node" + (count > 1 ? "s " : " ") + nodes +
                                         " to the rest of the circuit, and at time 0 their currents leave " +
                                         amount + " A there: give the inductors initial currents (IC=) that sum "
                                         "to the sources' currents");
  }
}

}  // namespace

// Both checks append to errors, and each runs whatever the other finds.
void checkStructure(const Netlist& netlist, Expressions& expressions, std::vector<NetlistError>& errors) {
  Graph graph(netlist);
  sourceLoops(netlist, graph, errors);
  inductorCuts(netlist, expressions, graph, errors);
}

}  // namespace qsim
