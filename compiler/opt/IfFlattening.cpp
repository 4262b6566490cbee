#include "compiler/opt/IfFlattening.h"
