#include "compiler/opt/CountedLoops.h"
