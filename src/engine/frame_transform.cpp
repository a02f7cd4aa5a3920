#include "engine/frame_transform.h"
