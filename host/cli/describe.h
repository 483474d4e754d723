#pragma once
#include <string>

#include "plugins/plugin_library.h"

namespace qsim {

// The plug-in's pins, parameters and outputs as readable tables.
std::string describeText(const PluginLibrary& library);

}  // namespace qsim
