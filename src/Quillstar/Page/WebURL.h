#pragma once
// The URL splitter lives in Support, where computer control reaches it too.
#include "Support/WebURL.h"
