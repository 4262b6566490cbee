#include "compiler/simplify/IntegerRules.h"
