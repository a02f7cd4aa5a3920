#include "engine/cqt.h"
