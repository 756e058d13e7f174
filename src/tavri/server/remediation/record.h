// Moved: the remediation record is plain data of the session store.
#pragma once
#include "tavri/server/store/remediation_record.h"
