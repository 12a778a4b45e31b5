// Former path of the child-process test support, kept only while the ship runner's
// tests still include it; new code includes core/testing/subprocess.h and links
// halcyra_core_testing.
#pragma once

#include "core/testing/subprocess.h"
