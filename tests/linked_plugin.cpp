// Every TestHost of the suite drives the plug-in linked into the test
// program, and what the host finds wrong becomes a test failure.
#include <gtest/gtest.h>

#include "plugin_api.h"

extern "C" {
std::int32_t QUORVEL_CALL UDMInit(quorvel::ReportCallback, quorvel::HostServiceCallback, quorvel::InitInfo*);
std::int32_t QUORVEL_CALL GetVersionNumber();
std::int32_t QUORVEL_CALL UDCmodelOpt();
quorvel::NodeInfo* QUORVEL_CALL ListNodeInfo2(std::uint32_t);
std::int32_t QUORVEL_CALL UDMMain(std::int32_t, char*, double*, double*, quorvel::GlobalHandle, quorvel::GlobalHandle);
}

namespace quorvel::testing {
namespace {

const bool installed = [] {
  setDefaultPlugin({UDMInit, GetVersionNumber, UDCmodelOpt, ListNodeInfo2, UDMMain, systemGlobalMemory()});
  setFailureHandler([](const std::string& what) { ADD_FAILURE() << what; });
  return true;
}();

}  // namespace
}  // namespace quorvel::testing
