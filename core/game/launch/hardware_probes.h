#pragma once
// The probes moved below the game rooms, where the desktop host shares them.
#include "core/game/base/hardware_probes.h"
