#include <gtest/gtest.h>

#include "compiler/backend/ListScheduler.h"
