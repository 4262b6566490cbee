#include "compiler/simplify/ValueFacts.h"
