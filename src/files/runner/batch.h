#pragma once
// The picture batches use the project's parallel loop.
#include "common/parallel.h"

namespace qf::runner {

using qf::available_parallelism;
using qf::run_parallel;

}  // namespace qf::runner
