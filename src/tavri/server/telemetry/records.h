// Moved: the telemetry records are plain data of the session record.
#pragma once
#include "tavri/server/store/telemetry_record.h"
