#include "compiler/opt/LoopUnrolling.h"
