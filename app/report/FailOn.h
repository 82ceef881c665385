// What --fail-on asked for that the run saw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/ConsumerConfigurator.h"
#include "report/RunView.h"

// One figure that --fail-on names and the run saw, with how many.
struct FailedOn {
  std::string what;
  int64_t count;
};

// What `failOn` names that `figures` show, each with how many, in the
// order undecodable, missing, duplicated, restarts, reordered, errors;
// empty when the run saw none of them (or nothing was asked).
std::vector<FailedOn> failuresSeen(const FailOn &failOn,
                                   const ReportSnapshot &figures);

// "Failed on: 3 missing, 1 errors".
std::string failuresText(const std::vector<FailedOn> &failures);
