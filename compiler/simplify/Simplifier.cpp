#include "compiler/simplify/Simplifier.h"
