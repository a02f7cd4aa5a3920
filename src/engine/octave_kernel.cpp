#include "engine/octave_kernel.h"
