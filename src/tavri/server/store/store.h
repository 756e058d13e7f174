#pragma once
#include "tavri/server/store/persistence.h"
