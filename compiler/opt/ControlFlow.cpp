#include "compiler/opt/ControlFlow.h"
