#include "compiler/opt/CompareRewriting.h"
