#include "chroma/magnitude.h"
