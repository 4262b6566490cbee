#include "compiler/opt/ConstantIndices.h"
