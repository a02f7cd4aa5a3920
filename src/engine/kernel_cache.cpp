#include "engine/kernel_cache.h"
