#include "compiler/simplify/FloatRules.h"
