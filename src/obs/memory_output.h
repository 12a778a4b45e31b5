// Former path of the in-memory log output, kept only while the ship runner's tests and
// test doubles still include it; new code includes obs/testing/memory_output.h and
// links halcyra_obs_testing.
#pragma once

#include "obs/testing/memory_output.h"
