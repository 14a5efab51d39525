#pragma once
// The runner moved below the game rooms, where the desktop host shares it.
#include "core/game/base/child_process.h"
