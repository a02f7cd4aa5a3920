#include "engine/filter_bank.h"
