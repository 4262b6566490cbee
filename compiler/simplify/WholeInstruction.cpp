#include "compiler/simplify/WholeInstruction.h"
