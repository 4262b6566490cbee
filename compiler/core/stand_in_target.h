// StandInTarget: the few facts of the Varrow target description that the
// compile session needs (permitted options, feature flags, limits, unroll
// budget, stage-block allocation), until the back end's target description
// takes its place. session_target.h is the only file that names it.
#pragma once

#include <cstdint>

class CompilerSession;

struct StandInTarget {
    // Varrow feature flags: literal packing (0x1), class-8 reads of written
    // positions only (0x1000), and others the passes test; not 0x8000.
    static constexpr std::uint32_t VARROW_FLAGS = 0x105843;
    static constexpr std::uint32_t VARROW_UNROLL_BUDGET = 512;

    std::uint32_t flags = VARROW_FLAGS;
    std::uint32_t instructionLimit = 512;      // ALU/fetch instructions of a program
    std::uint32_t unrollBudget = VARROW_UNROLL_BUDGET;
    std::uint32_t boolConstantLimit = 256;
    std::uint32_t intConstantLimit = 32;
    std::uint32_t floatConstantLimit = 256;

    // Options 0-56, 58, 74, 90, 116, 117, 121 and 125.
    bool isOptionPermitted(std::uint32_t option) const;
    std::int32_t prefersConservativeFolding() const { return 0; }
    void beginAttempts() {}
    void resetStageState(CompilerSession&) {}
    // A block for the stage's finished microcode: from session pool 1.
    void* allocateStageBlock(std::uint32_t size, std::uint32_t stage, CompilerSession& session);
};

// Owns the current and the secondary target description.
struct StandInTargetHolder {
    StandInTarget* current;
    StandInTarget* secondary;
};
