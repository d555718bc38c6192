#pragma once
// Starting and ending the Python stand-ins under testing/. Each one lives while its standard
// input is open and reports on its standard output, so a test that dies takes it along.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace qv::testing {

// testing/<script> on Debian's python3 with args; standard error to errorLog when given.
qv::Result<qv::Process> startStandIn(const std::string& script, const std::vector<std::string>& args = {},
                                     const std::string& errorLog = {});

// Its first line of output within bound, or nothing.
std::optional<std::string> firstLine(qv::Process& standIn, std::chrono::milliseconds bound);

// Closes its standard input and waits up to bound for it to end; then ends its tree.
void stopStandIn(qv::Process& standIn, std::chrono::seconds bound = std::chrono::seconds(10));

}  // namespace qv::testing
