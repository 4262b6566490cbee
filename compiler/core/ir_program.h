// The program object: one per compile attempt.
//
// IrProgram holds the blocks in layout order (ENTRY first, EXIT ending the
// main program, subroutine bodies behind it), the register table, the lists
// of instructions with effects outside the program, the cached block orders
// the passes ask for, the block-index bit vector, the use-count base and
// the working fields of the passes. Every list operation on blocks drops
// the cached orders, so a pass never sees a stale order.
#pragma once

#include <cstdint>

#include "compiler/core/ir_context.h"

class Block;
class EntryBlock;
class ExitBlock;
class IrInstruction;
class RegisterTable;
class IlRegister;

// IL register-type code of an internal register type (-1 when none).
int32_t ilRegisterTypeCode(uint32_t type);
// Usage codes: of an IL declaration's usage, of an IL register-type code,
// of an export usage (the target's numbering), and of a register type.
uint32_t usageFromIlDeclaration(uint32_t ilUsage);
uint32_t usageFromIlRegisterCode(int32_t ilCode);
uint32_t exportUsageCode(uint32_t usage);
uint32_t usageOfRegisterType(uint32_t type);
// Sum of the sizes of the target's four register files.
int32_t totalRegisterCount(const IrContext& ctx);

class IrProgram {
 public:
  // Builds an empty program in the context's pool 1 and makes it the
  // context's current program. With entryAndExit, ENTRY and EXIT are
  // created and appended (the front end normally does this).
  static IrProgram* create(IrContext& ctx, int32_t shaderKind, bool entryAndExit);
  // Gives the program's blocks and registers up; the memory goes with the
  // pools.
  void destroy();

  // Block list -----------------------------------------------------------
  void appendBlock(Block* block);
  void insertBlockAfter(Block* after, Block* block);
  void insertBlockBefore(Block* before, Block* block);
  void invalidateBlockOrders();
  int32_t allocBlockIndex();
  void releaseBlockIndex(int32_t index);
  Block* firstBlock() const;
  Block* nextBlock(const Block* block) const;
  uint32_t blockCount() const;

  // Block orders (element 0 unused, entries 1..count) --------------------
  void setDfsPreorder(Block* const* order, int32_t count);
  void setDfsPostorder(Block* const* order, int32_t count);
  // Cached preorder from ENTRY, computed on demand.
  Block** dfsPreorder();
  Block** reverseDfsPreorder();
  int32_t preorderCount() const { return preorderCount_; }
  void computeBlockLevels();
  Block** blocksByLevel();

  // Instruction lists ------------------------------------------------------
  void addOutputInstruction(IrInstruction* instruction) { outputList->push(instruction); }
  void addKeptInstruction(IrInstruction* instruction) { keptList->push(instruction); }
  void addLiteralDefinition(IrInstruction* instruction) { literalDefinitions->push(instruction); }
  void removeOutputInstruction(IrInstruction* instruction) { outputList->removeAll(instruction); }

  bool isLinked() const;
  bool keepsUseLists() const;

  // Registers ------------------------------------------------------------
  // The register PARAM 0, created on first use.
  IlRegister* paramRegister();
  // Binds every operand of a register-form instruction to its IlRegister.
  void bindOperandRegisters(IrInstruction* instruction);
  // Internal register type of an IL register-type code; a code the
  // target's IL table has no type for raises compile error 13.
  uint32_t registerTypeFromIl(uint32_t ilCode) const;
  // The one definition that temporaries nobody wrote read: a move of the
  // default components into a fresh temporary at the top of ENTRY.
  ValueRecord* defaultTemporaryDefinition();

  // Fields ---------------------------------------------------------------
  IrContext* ctx;
  uint32_t defaultComponents[4];  // 0 undefined, 1 value 0.0, 2 value 1.0
  int32_t shaderKind;
  uint32_t flags;
  IrInstruction* inputDeclarations[16];
  IrPtrVector* workVectors[5];
  int32_t transformCounters[128];
  EntryBlock* entry;
  ExitBlock* exit;
  RegisterTable* registers;
  IrPtrVector* outputList;
  IrPtrVector* keptList;
  IrPtrVector* literalDefinitions;
  IrPtrVector* fourthVector;
  IrInstruction* defaultValueMove;
  IrInstruction* positionExport;
  IrInstruction* pointSizeExport;
  IrInstruction* depthExport;
  IrInstruction* colorExport0;
  IrInstruction* stencilExport;
  IrInstruction* sampleMaskExport;
  IrInstruction* fogExport;
  uint8_t pointSizeFlag;
  uint8_t fogFlag;
  const uint32_t* immediateConstants;
  uint32_t immediateConstantCount;
  int32_t passStamp;
  // Block visit stamps: a walk takes a fresh stamp and marks the blocks it
  // reached with it (Block::visitStamp, Block::firstUnvisitedSuccessor).
  int32_t visitStamp;
  int32_t nextVisitStamp() { return ++visitStamp; }
  int32_t useCountBase;
  int32_t registerFileBase[4];
  int32_t registerFileEnd[4];
  IlRegister* param;

 private:
  IrList blocks_;
  uint32_t* blockBits_;        // block-index bit vector (pool 1)
  uint32_t blockBitWords_;
  Block** preorder_;
  Block** reversePreorder_;
  Block** postorder_;
  Block** byLevel_;
  int32_t preorderCount_;
  int32_t postorderCount_;
};
