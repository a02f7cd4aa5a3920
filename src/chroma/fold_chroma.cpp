#include "chroma/fold_chroma.h"
