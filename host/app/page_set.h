#pragma once
// The launcher's pages as the host serves them (host/pages/page_set.h).

#include "host/pages/page_set.h"

namespace app {

using pages::page_file;
using pages::page_set;

}  // namespace app
