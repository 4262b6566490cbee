// The target description type the compile session works with, and how the
// session creates and releases it. Swapping in another target description
// means changing this file and session_target.cpp only.
#pragma once

#include "compiler/core/stand_in_target.h"

class CompilerSession;

using SessionTarget = StandInTarget;
using SessionTargetHolder = StandInTargetHolder;

// The target a new session starts with; null when memory runs out (the
// session then reports COMPILE_ERROR_OUT_OF_MEMORY). Uses the host callbacks
// directly: it runs before the session's error trap exists.
SessionTarget* createInitialTarget(CompilerSession& session);
void freeTarget(CompilerSession& session, SessionTarget* target);

// A new holder with its current and secondary targets (aborts when memory
// runs out).
SessionTargetHolder* createTargetHolder(CompilerSession& session);
// Frees the holder's targets (the current one, then the secondary one when
// it is a different object) and leaves both pointers null.
void releaseTargets(CompilerSession& session, SessionTargetHolder* holder);
