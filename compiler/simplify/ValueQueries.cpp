#include "compiler/simplify/ValueQueries.h"
