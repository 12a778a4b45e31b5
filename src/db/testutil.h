// Former path of the database test support, kept only while the ship runner's tests
// and test doubles still include it; new code includes db/testing/temp_db.h (and
// db/testing/capture_log.h) and links halcyra_db_testing.
#pragma once

#include "db/testing/capture_log.h"
#include "db/testing/temp_db.h"
