#include "engine/decimate.h"
