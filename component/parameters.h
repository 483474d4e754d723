#pragma once
// The parameter text of Setup, the defaults and bounds of every parameter,
// and the host's evaluation of the parameters given by name.
#include <cstdint>

#include "abi/instance_block.h"

namespace quorvel {

// Default value with no source text and no host references. The slot's old
// text is not freed: Release owns that.
void resetParameter(InstanceBlock& block, Param p);

// Splits the text in place at its commas and fills the slots: numbers are
// clamped into their bounds, anything else is copied for the host to
// evaluate. A null text leaves every default in force.
void parseParameterText(InstanceBlock& block, char* text);

// Frees the copied text items.
void releaseParameterTexts(InstanceBlock& block);

// Asks the host for the instance name; returns the host's result (0 = success).
std::int32_t FetchInstanceName(InstanceBlock& block, GlobalHandle instance);

// Initialize: lookup of every parameter given by name, each directly followed
// by its first evaluation (MFRCCH is looked up only: it is a characteristic).
void lookUpHostParameters(InstanceBlock& block);

// Evaluate: the parameters given by name evaluated again, MFRCCH excepted.
void evaluateHostParameters(InstanceBlock& block);

// Evaluate: the characteristic MFRCCH at the rotor speed, unscaled, into
// MFRCCH_VAL. MFRCCH given as a number has no host references to query
// with; that number then stands for a constant characteristic.
void fetchCharacteristic(InstanceBlock& block, double omega);

// True when the parameter came from the host by name rather than as a number.
inline bool givenByName(const InstanceBlock& block, Param p) { return block.slot(p).isNumeric == 0; }

// Truncation toward zero into 32 bits; false (and 0) for NaN and for values
// whose truncation does not fit.
bool truncateToInt32(double v, std::int32_t& result);

}  // namespace quorvel
