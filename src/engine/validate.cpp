#include "engine/validate.h"
