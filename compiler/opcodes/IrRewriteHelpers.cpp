#include "compiler/opcodes/IrRewriteHelpers.h"
