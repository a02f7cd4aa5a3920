#include "engine/frame_dispatch.h"
