// Placeholder until the policers land.
#include "policy/steps.h"

bool policer_take(int, int, int, int) { return true; }
