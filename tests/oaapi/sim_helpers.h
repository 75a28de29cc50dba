// Pieces every OpenAccess client test uses with the simulated OnGuard: the
// answers given in place of the sim's own.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "common/sim_reply.h"
#include "onguard/onguard_sim.h"

namespace sim_helpers {

using test_support::Dropped;
using test_support::Reply;

}  // namespace sim_helpers
