// The IL translator: main loop, operand lowering, plain and split
// instructions, the recipe interpreter, structured control flow,
// declarations, subroutines and texture samples.
#include "compiler/il/IlTranslator.h"

#include <cstring>

#include "compiler/core/block.h"
#include "compiler/core/il_register.h"
#include "compiler/core/ir_instruction.h"
#include "compiler/core/ir_program.h"
#include "compiler/core/register_table.h"
#include "compiler/core/register_types.h"
#include "compiler/core/sparse_set.h"
#include "compiler/il/IlReader.h"
#include "compiler/il/IlRecipes.h"
#include "compiler/il/il.h"
#include "compiler/opcodes/opcode_descriptor.h"

namespace il {

void appendIrInstruction(IrProgram& program, IrInstruction* instruction, Block* block) {
  if (block->isBreak() || block->isContinue()) return;
  block->appendInstruction(instruction);
  program.bindOperandRegisters(instruction);
}

namespace {

constexpr int ERROR_UNSUPPORTED = 13;
constexpr int ERROR_INDEX_LIMIT = 5;
constexpr int ERROR_RELATIVE_ADDRESSING = 15;

constexpr uint32_t IL_TYPE_CBI = 59;
constexpr uint32_t IL_TYPE_CLI = 60;
constexpr uint32_t IL_TYPE_VLI = 61;

constexpr uint32_t MASK_X = 0x01010100;
constexpr uint32_t MASK_W = 0x00010101;

uint32_t replicate(uint32_t component) { return component * 0x01010101u; }

// byte p = inner[outer[p]] where outer[p] names a component.
uint32_t composeSwizzle(uint32_t inner, uint32_t outer) {
  uint32_t s = 0;
  for (int p = 0; p < 4; ++p) {
    const uint32_t o = selectorByte(outer, p);
    s |= (o <= 3 ? selectorByte(inner, static_cast<int>(o)) : o) << (8 * p);
  }
  return s;
}

// IR write-mask byte of an IL destination mode.
uint32_t maskByteOfMode(uint32_t mode) { return mode == 0 ? 1 : mode == 1 ? 0 : mode; }

uint32_t destinationModifier(const uint32_t* tok) {
  return ilHasModifier(tok[0]) ? tok[1] : IL_DEST_WRITE_ALL;
}

uint32_t sourceModifier(const uint32_t* tok) {
  return ilHasModifier(tok[0]) ? tok[1] : IL_SOURCE_IDENTITY;
}

// What an operand reads: a register and the swizzle applied to it.
struct Value {
  uint32_t kind;
  int32_t number;
  uint32_t swizzle;
  bool negate;
  bool absolute;
};

struct ConditionRecord {
  bool flag;
};

struct CallFrame {
  const int32_t* recipe;
  int32_t index;
  Block* block;
};

// One translation: the state of IlTranslator::translate.
class Translator {
 public:
  Translator(IrProgram& program, IlReader& reader, const IlTranslatorOptions& options, IlTranslation& out)
      : program_(program), ctx_(*program.ctx), reader_(reader), options_(options), out_(out),
        target_(options.target != nullptr ? options.target : &defaultTarget_) {}

  void run();

 private:
  // Helpers ------------------------------------------------------------------
  [[noreturn]] void fail(int code) { ctx_.fail(code); }
  uint32_t internalType(uint32_t ilCode) const { return program_.registerTypeFromIl(ilCode); }
  int32_t newTemporary() { return ctx_.nextTemporaryNumber(); }
  IrInstruction* make(uint32_t opcode) { return IrInstruction::create(opcode, ctx_); }
  void place(IrInstruction* in, Block* block) { appendIrInstruction(program_, in, block); }
  void placeHere(IrInstruction* in) { place(in, current_); }
  static void setDestination(IrInstruction* in, uint32_t kind, int32_t number, uint32_t mask) {
    IrOperand& d = in->operand(0);
    d.reg = nullptr;
    d.kind = kind;
    d.number = number;
    d.selector = mask;
  }
  static void setSource(IrInstruction* in, int i, const Value& v) {
    IrOperand& s = in->operand(i);
    s.reg = nullptr;
    s.kind = v.kind;
    s.number = v.number;
    s.selector = v.swizzle;
    s.setFlags(OPERAND_NEGATE, v.negate);
    s.setFlags(OPERAND_ABS, v.absolute);
  }
  void setLiteral(IrInstruction* in, int i, float a, float b, float c, float d, bool negate = false) {
    const float values[4] = {a, b, c, d};
    setFloatLiteralOperand(*in, ctx_, i, values);
    in->operand(i).setFlags(OPERAND_NEGATE, negate);
  }
  void setLiteral(IrInstruction* in, int i, float v, bool negate = false) { setLiteral(in, i, v, v, v, v, negate); }
  static Value temp(int32_t number, uint32_t swizzle = SWIZZLE_IDENTITY) {
    return Value{REGTYPE_R, number, swizzle, false, false};
  }
  void appendList(IrPtrVector* list, Block* block) {
    for (uint32_t i = 0; i < list->size(); ++i) place(list->get<IrInstruction>(i), block);
    list->clear();
  }
  // Writes a temporary's name into an operand token (IL type 4).
  void rewriteToken(uint32_t* tok, uint32_t ilType, int32_t number) {
    if (number < -32768 || number > 0xFFFF) fail(ERROR_UNSUPPORTED);
    const uint32_t keep = tok[0] & (IL_OPERAND_MODIFIER | IL_OPERAND_SECOND_PART | 0x78000000u);
    tok[0] = keep | (ilType << 16) | (static_cast<uint32_t>(number) & 0xFFFF);
  }
  static int32_t tokenNumber(const uint32_t* tok) { return static_cast<int16_t>(tok[0] & 0xFFFF); }
  uint32_t control() const { return ilControl(reader_.instructionToken()); }

  // Checks ------------------------------------------------------------------
  void checkOperandNumbers();

  // Operands ----------------------------------------------------------------
  void translateSource(uint32_t* tok, IrPtrVector* list);
  void lowerRelativeSource(uint32_t* tok, IrPtrVector* list);
  void lowerSourceModifier(uint32_t* tok, IrPtrVector* list);
  void translateDestination(uint32_t* tok, IrPtrVector* list);
  uint32_t destinationMask(const uint32_t* tok, IrInstruction* in, uint32_t callerMask, bool keptFlag);
  void applySourceModifier(uint32_t& pending, const uint32_t* tok, IrInstruction* in, int slot);
  Value operandValue(const uint32_t* tok);

  // Instructions -------------------------------------------------------------
  void translatePlain(const IlOpcodeRecord& record, bool split);
  void prepareOperands(uint32_t opcode, const IlOpcodeRecord& record);
  void translateHandWritten(uint32_t opcode, const IlOpcodeRecord& record);

  // Recipes -----------------------------------------------------------------
  void expandRecipe(const int32_t* recipe);
  void executeStep();
  void callRecipe(const int32_t* recipe, Block* block);
  void completeIfReady();
  void bindRecipeOperand(int32_t step, int slot);
  void bindTemporary(int n, int slot);
  void biasedSource();
  uint32_t stepLength(const int32_t* at) const;
  int32_t skipTo(int32_t kind) const;

  // Control flow ------------------------------------------------------------
  void openIf(int32_t kind);
  void elseBranch();
  void endIf();
  void openLoop();
  void endLoop();
  void jump(bool isBreak);
  void insertBehindLast(Block* block, bool edge = true);
  Block* newBlock(int32_t depth);
  LoopHeaderBlock* innermostLoop() const {
    return loops_->empty() ? nullptr : loops_->get<LoopHeaderBlock>(loops_->size() - 1);
  }
  IfHeaderBlock* innermostIf() const {
    return ifs_->empty() ? nullptr : ifs_->get<IfHeaderBlock>(ifs_->size() - 1);
  }

  // Declarations and others -------------------------------------------------
  void declareInputRange();
  void declareUnwrittenDefaults();
  void declareInterpolatedInput();
  void declareInputWithUsage();
  void declareResource();
  void declareVertexInput();
  void declareOutputWithUsage();
  void defineConstant(uint32_t ilType, int32_t number, uint32_t count, const uint32_t* values, bool create);
  void subroutineLabel();
  void call();
  void subroutineReturn();
  void memoryExport();
  void vertexFetch(uint32_t stream, const uint32_t* destination, uint32_t routing, Block* block,
                   const uint32_t* source);
  void earlyExit(uint32_t opcode, uint32_t word);
  SubrEntryBlock* findSubroutine(uint32_t label) const;
  void importConstants();
  void declareRequestConstants();

  // Texture samples ---------------------------------------------------------
  void sample();
  uint32_t checkedResource(uint32_t r) const {
    if (r >= target_->resourceLimit()) ctx_.fail(ERROR_INDEX_LIMIT);
    return r;
  }
  uint32_t resourceKindWord(uint32_t r) const {
    const uint32_t kind = out_.resources[r].kind;
    return kind == 1 ? 0 : kind == 2 ? 1 : 2;
  }

  IrProgram& program_;
  IrContext& ctx_;
  IlReader& reader_;
  const IlTranslatorOptions& options_;
  IlTranslation& out_;
  IlFrontEndTarget defaultTarget_;
  IlFrontEndTarget* target_;

  Block* current_ = nullptr;
  Block* last_ = nullptr;  // the insertion point
  int32_t depth_ = 0;
  IrPtrVector* loops_ = nullptr;
  IrPtrVector* ifs_ = nullptr;
  IrPtrVector* preceding_ = nullptr;
  IrPtrVector* following_ = nullptr;
  SubrEntryBlock* subroutine_ = nullptr;
  int32_t cbiCounter_ = 0;
  bool memoryExported_ = false;

  // Recipe expansion state.
  IrInstruction* instruction_ = nullptr;
  int slot_ = 0;
  uint32_t pendingSwizzle_ = SWIZZLE_IDENTITY;
  uint32_t pendingMask_ = WRITE_MASK_ALL;
  bool precedence_ = false;
  int32_t temporaries_[9] = {};
  bool hasTemporary_[9] = {};
  IrPtrVector* conditions_ = nullptr;
  IrPtrVector* frames_ = nullptr;
  const int32_t* recipe_ = nullptr;
  int32_t index_ = 0;
  int32_t nextIndex_ = -1;  // set by steps that move elsewhere
  bool done_ = false;
  uint32_t recipeDepth_ = 0;
};

// ---------------------------------------------------------------------------
// Checks

void Translator::checkOperandNumbers() {
  // IL register numbers are non-negative; a negative one would name a
  // compiler temporary. Matrix rows count up from their operand and must
  // stay in range too.
  for (uint32_t row = 0; row < IlReader::MAX_ROWS; ++row) {
    if (uint32_t* d = reader_.destination(row))
      if (tokenNumber(d) < 0) fail(ERROR_UNSUPPORTED);
    for (uint32_t i = 0; i < reader_.sourceCount(); ++i)
      if (uint32_t* s = reader_.source(i, row))
        if (tokenNumber(s) < 0) fail(ERROR_UNSUPPORTED);
  }
}

// ---------------------------------------------------------------------------
// Source operands

Value Translator::operandValue(const uint32_t* tok) {
  return Value{internalType(ilRegisterType(tok[0])), tokenNumber(tok), SWIZZLE_IDENTITY, false, false};
}

void Translator::lowerRelativeSource(uint32_t* tok, IrPtrVector* list) {
  const uint32_t type = ilRegisterType(tok[0]);
  const uint32_t mode = ilRelativeMode(tok[0]);
  if (mode == IL_RELATIVE_NONE) return;
  if (mode != IL_RELATIVE_ADDRESS_TOKEN) fail(ERROR_UNSUPPORTED);
  const uint32_t* after = tok + 1 + (ilHasModifier(tok[0]) ? 1 : 0);
  const uint32_t address = after[0];
  const int32_t base = ilHasImmediate(tok[0]) ? static_cast<int32_t>(after[1]) : tokenNumber(tok);
  if (ilAddressFromLoopIndex(address)) {
    uint32_t kind;
    uint32_t ilType;
    int32_t number;
    if (type == IL_REGISTER_C) {
      kind = REGTYPE_CLI;
      ilType = IL_TYPE_CLI;
      number = ++ctx_.cliCounter;
    } else if (type == IL_REGISTER_V || type == IL_REGISTER_PIVO_12 || type == IL_REGISTER_IN ||
               type == IL_REGISTER_INTEX) {
      kind = REGTYPE_VLI;
      ilType = IL_TYPE_VLI;
      number = ++ctx_.vliCounter;
    } else {
      fail(ERROR_UNSUPPORTED);
    }
    IlRegister* index = program_.registers->findOrCreate(kind, number, 0);
    index->companion = static_cast<uint32_t>(base);
    IrInstruction* in = make(127);
    setDestination(in, kind, number, WRITE_MASK_ALL);
    setSource(in, 1, Value{REGTYPE_LOOP, 0, SWIZZLE_IDENTITY, false, false});
    if (LoopHeaderBlock* loop = innermostLoop()) {
      loop->counterAddressed = 1;
      loop->insertInstructionBefore(loop->loopInstruction, in);
      program_.bindOperandRegisters(in);
    } else {
      list->push(in);
    }
    rewriteToken(tok, ilType, number);
  } else {
    // Address registers index constants only.
    if (type != IL_REGISTER_C) fail(ERROR_RELATIVE_ADDRESSING);
    const int32_t number = ++cbiCounter_;
    IlRegister* index = program_.registers->findOrCreate(REGTYPE_CBI, number, 0);
    index->companion = static_cast<uint32_t>(base);
    IrInstruction* in = make(129);
    setDestination(in, REGTYPE_CBI, number, WRITE_MASK_ALL);
    setSource(in, 1, Value{REGTYPE_SA, static_cast<int32_t>(ilAddressRegister(address)),
                           replicate(ilAddressComponent(address) & 3), false, false});
    setSource(in, 2, Value{REGTYPE_C, base, SWIZZLE_IDENTITY, false, false});
    list->push(in);
    rewriteToken(tok, IL_TYPE_CBI, number);
  }
  tok[0] &= ~((3u << IL_OPERAND_RELATIVE_SHIFT) | IL_OPERAND_IMMEDIATE);
}

void Translator::lowerSourceModifier(uint32_t* tok, IrPtrVector* list) {
  if (!ilHasModifier(tok[0])) return;
  uint32_t mod = tok[1];
  Value value = operandValue(tok);
  bool consumed = false;  // the selects were read by a lowering step
  auto selectsSwizzle = [&]() {
    uint32_t s = 0;
    for (uint32_t c = 0; c < 4; ++c) {
      uint32_t sel = ilSelect(mod, c);
      sel = sel <= 3 ? sel : sel == 4 ? 5 : sel == 5 ? 6 : sel;
      s |= sel << (8 * c);
    }
    return s;
  };
  auto read = [&]() {
    Value v = value;
    if (!consumed) {
      v.swizzle = selectsSwizzle();
      mod = (mod & ~0x7777u) | 0x3210u;
      consumed = true;
    }
    return v;
  };
  auto into = [&](int32_t t) { value = temp(t); };

  // Constant components.
  bool constant = false;
  for (uint32_t c = 0; c < 4; ++c) constant |= ilSelect(mod, c) == 4 || ilSelect(mod, c) == 5;
  if (constant) {
    const uint32_t negate = mod & IL_SOURCE_NEGATE_ALL;
    const bool allEqual = ilSelect(mod, 0) == ilSelect(mod, 1) && ilSelect(mod, 1) == ilSelect(mod, 2) &&
                          ilSelect(mod, 2) == ilSelect(mod, 3) && (negate == 0 || negate == IL_SOURCE_NEGATE_ALL);
    const int32_t t = newTemporary();
    if (allEqual) {
      IrInstruction* in = make(48);
      setDestination(in, REGTYPE_R, t, WRITE_MASK_ALL);
      setLiteral(in, 1, ilSelect(mod, 0) == 4 ? 0.0f : 1.0f);
      list->push(in);
      mod &= ~0x7777u;  // every select reads x
    } else {
      uint32_t keptMask = 0, literalMask = 0, swizzle = 0;
      float values[4] = {};
      for (uint32_t c = 0; c < 4; ++c) {
        const uint32_t sel = ilSelect(mod, c);
        if (sel <= 3) {
          literalMask |= 1u << (8 * c);
          swizzle |= sel << (8 * c);
        } else {
          keptMask |= 1u << (8 * c);
          values[c] = sel == 4 ? 0.0f : 1.0f;
        }
      }
      IrInstruction* copy = make(48);
      setDestination(copy, REGTYPE_R, t, keptMask);
      Value v = value;
      v.swizzle = swizzle;
      setSource(copy, 1, v);
      list->push(copy);
      IrInstruction* literal = make(48);
      setDestination(literal, REGTYPE_R, t, literalMask);
      setLiteral(literal, 1, values[0], values[1], values[2], values[3]);
      list->push(literal);
      mod = (mod & ~0x7777u) | 0x3210u;
    }
    consumed = true;
    into(t);
  }
  if (mod & IL_SOURCE_INVERT) {
    const int32_t t = newTemporary();
    IrInstruction* in = make(17);
    setDestination(in, REGTYPE_R, t, WRITE_MASK_ALL);
    Value v = read();
    v.negate = true;
    setSource(in, 1, v);
    setLiteral(in, 2, 1.0f);
    list->push(in);
    into(t);
  }
  if ((mod & IL_SOURCE_BIAS) && (mod & IL_SOURCE_TIMES_TWO)) {
    const int32_t t = newTemporary();
    IrInstruction* in = make(19);
    setDestination(in, REGTYPE_R, t, WRITE_MASK_ALL);
    setSource(in, 1, read());
    setLiteral(in, 2, 2.0f);
    setLiteral(in, 3, 1.0f, true);
    list->push(in);
    into(t);
  } else if (mod & IL_SOURCE_BIAS) {
    const int32_t t = newTemporary();
    IrInstruction* in = make(17);
    setDestination(in, REGTYPE_R, t, WRITE_MASK_ALL);
    setSource(in, 1, read());
    setLiteral(in, 2, 0.5f, true);
    list->push(in);
    into(t);
  } else if (mod & IL_SOURCE_TIMES_TWO) {
    const int32_t t = newTemporary();
    IrInstruction* in = make(18);
    setDestination(in, REGTYPE_R, t, WRITE_MASK_ALL);
    setSource(in, 1, read());
    setLiteral(in, 2, 2.0f);
    list->push(in);
    into(t);
  }
  if (mod & IL_SOURCE_SIGN) {
    const int32_t t = newTemporary();
    const Value v = read();
    IrInstruction* a = make(37);
    setDestination(a, REGTYPE_R, t, WRITE_MASK_ALL);
    setSource(a, 1, v);
    setLiteral(a, 2, 1.0f);
    setSource(a, 3, v);
    list->push(a);
    IrInstruction* b = make(36);
    setDestination(b, REGTYPE_R, t, WRITE_MASK_ALL);
    setSource(b, 1, temp(t));
    setSource(b, 2, temp(t));
    setLiteral(b, 3, 1.0f, true);
    list->push(b);
    into(t);
  }
  const uint32_t divide = ilDivideCode(mod);
  if (divide >= 1 && divide <= 3) {
    const Value v = read();
    const int32_t r = newTemporary();
    IrInstruction* reciprocal = make(62);
    setDestination(reciprocal, REGTYPE_R, r, MASK_W);
    Value divisor = v;
    divisor.swizzle = replicate(selectorByte(v.swizzle, static_cast<int>(divide)));
    setSource(reciprocal, 1, divisor);
    list->push(reciprocal);
    const int32_t t = newTemporary();
    uint32_t before = 0, after = 0;
    for (uint32_t c = 0; c < 4; ++c) {
      if (c < divide) after |= 1u << (8 * c);
      else before |= 1u << (8 * c);
    }
    IrInstruction* multiply = make(18);
    setDestination(multiply, REGTYPE_R, t, before);
    setSource(multiply, 1, v);
    setSource(multiply, 2, temp(r, replicate(3)));
    list->push(multiply);
    IrInstruction* copy = make(48);
    setDestination(copy, REGTYPE_R, t, after);
    setSource(copy, 1, v);
    list->push(copy);
    into(t);
  }
  const uint32_t negate = mod & IL_SOURCE_NEGATE_ALL;
  if (negate != 0 && negate != IL_SOURCE_NEGATE_ALL) {
    const bool absolute = (mod & IL_SOURCE_ABS) != 0;
    const int32_t t = newTemporary();
    Value v = read();
    v.absolute = absolute;
    IrInstruction* copy = make(48);
    setDestination(copy, REGTYPE_R, t, WRITE_MASK_ALL);
    setSource(copy, 1, v);
    list->push(copy);
    uint32_t mask = 0;
    for (uint32_t c = 0; c < 4; ++c)
      if (!ilNegated(mod, c)) mask |= 1u << (8 * c);
    IrInstruction* negated = make(48);
    setDestination(negated, REGTYPE_R, t, mask);
    v.negate = true;
    setSource(negated, 1, v);
    list->push(negated);
    mod &= ~(IL_SOURCE_NEGATE_ALL | IL_SOURCE_ABS);
    into(t);
  }
  if (mod & IL_SOURCE_SATURATE) {
    const int32_t t = newTemporary();
    Value v = read();
    v.negate = (mod & IL_SOURCE_NEGATE_ALL) == IL_SOURCE_NEGATE_ALL;
    v.absolute = (mod & IL_SOURCE_ABS) != 0;
    IrInstruction* in = make(48);
    setDestination(in, REGTYPE_R, t, WRITE_MASK_ALL);
    setSource(in, 1, v);
    in->saturate = 1;
    list->push(in);
    mod &= ~(IL_SOURCE_NEGATE_ALL | IL_SOURCE_ABS | IL_SOURCE_SATURATE);
    into(t);
  }
  if (value.kind == REGTYPE_R && value.number < 0) {
    rewriteToken(tok, IL_REGISTER_R, value.number);
    // Only the selects and the flags the consumer applies remain.
    mod &= 0x0010FFFFu | IL_SOURCE_NEGATE_ALL;
    mod &= ~(IL_SOURCE_INVERT | IL_SOURCE_BIAS | IL_SOURCE_TIMES_TWO | IL_SOURCE_SIGN |
             (7u << IL_SOURCE_DIVIDE_SHIFT) | IL_SOURCE_SATURATE);
  }
  tok[1] = mod;
}

void Translator::translateSource(uint32_t* tok, IrPtrVector* list) {
  uint32_t type = ilRegisterType(tok[0]);
  if (type == IL_REGISTER_CB) {
    // A constant-buffer operand reads the plain constant its immediate names.
    if (!ilHasImmediate(tok[0])) fail(ERROR_UNSUPPORTED);
    const uint32_t* after = tok + 1 + (ilHasModifier(tok[0]) ? 1 : 0) +
                            (ilRelativeMode(tok[0]) == 1 ? 1 : ilRelativeMode(tok[0]) == 2 ? 2 : 0);
    if (*after > 0x7FFF) fail(ERROR_UNSUPPORTED);
    rewriteToken(tok, IL_REGISTER_C, static_cast<int32_t>(*after));
    tok[0] &= ~IL_OPERAND_IMMEDIATE;
    type = IL_REGISTER_C;
  }
  // Memory, scratch, two-part and indexed inputs and resource operands are
  // not written by any producer of this compiler's IL.
  if (type == 48 || type == 49 || type == 51 || type == 30 || type == 37 || type == 38 ||
      type == 54 || ilHasSecondPart(tok[0]) || (type == 35 && ilRelativeMode(tok[0]) == 2))
    fail(ERROR_UNSUPPORTED);
  lowerRelativeSource(tok, list);
  if (ilHasImmediate(tok[0])) fail(ERROR_UNSUPPORTED);
  lowerSourceModifier(tok, list);
}

void Translator::applySourceModifier(uint32_t& pending, const uint32_t* tok, IrInstruction* in, int slot) {
  IrOperand& o = in->operand(slot);
  uint32_t swizzle = 0;
  const uint32_t mod = tok != nullptr ? sourceModifier(tok) : IL_SOURCE_IDENTITY;
  for (int c = 0; c < 4; ++c) {
    const uint32_t p = selectorByte(pending, c);
    swizzle |= (p <= 3 ? ilSelect(mod, p) : p) << (8 * c);
  }
  o.selector = swizzle;
  if (tok != nullptr) {
    if ((mod & IL_SOURCE_NEGATE_ALL) == IL_SOURCE_NEGATE_ALL) o.modifiers ^= OPERAND_NEGATE;
    if (mod & IL_SOURCE_ABS) o.modifiers |= OPERAND_ABS;
  }
  pending = SWIZZLE_IDENTITY;
}

// ---------------------------------------------------------------------------
// Destination operands

void Translator::translateDestination(uint32_t* tok, IrPtrVector* list) {
  const uint32_t type = ilRegisterType(tok[0]);
  const bool vertexLike = options_.programType != 1;
  if (ilRelativeMode(tok[0]) != 0 || ilHasImmediate(tok[0]) || type == 30 || type == 37 ||
      type == 38 || type == 48 || type == 51 || (type == 34 && vertexLike))
    fail(ERROR_UNSUPPORTED);
  if (!ilHasModifier(tok[0])) return;
  uint32_t mod = tok[1];
  int32_t t = 0;
  bool haveTemporary = false;
  const uint32_t firstAux = list->size();
  const uint32_t shift = ilDestShift(mod);
  if (shift != 0) {
    static constexpr float MULTIPLIERS[7] = {1.0f, 2.0f, 4.0f, 8.0f, 0.5f, 0.25f, 0.125f};
    if (shift > 6) fail(ERROR_UNSUPPORTED);
    t = newTemporary();
    haveTemporary = true;
    IrInstruction* in = make(18);
    setDestination(in, REGTYPE_R, t, WRITE_MASK_ALL);
    setSource(in, 1, temp(t));
    setLiteral(in, 2, MULTIPLIERS[shift]);
    list->push(in);
  }
  bool constants = false;
  for (uint32_t mode = IL_DEST_ZERO; mode <= IL_DEST_ONE; ++mode) {
    uint32_t mask = 0;
    bool any = false;
    for (uint32_t c = 0; c < 4; ++c) {
      if (ilDestMode(mod, c) == mode) any = true;
      else mask |= 1u << (8 * c);
    }
    if (!any) continue;
    constants = true;
    if (!haveTemporary) {
      t = newTemporary();
      haveTemporary = true;
    }
    IrInstruction* in = make(48);
    setDestination(in, REGTYPE_R, t, mask);
    setLiteral(in, 1, mode == IL_DEST_ZERO ? 0.0f : 1.0f);
    list->push(in);
  }
  if (constants) {
    IrInstruction* in = make(48);
    setDestination(in, REGTYPE_R, t, WRITE_MASK_ALL);
    setSource(in, 1, temp(t));
    list->push(in);
  }
  if (list->size() == firstAux) return;
  // The last auxiliary instruction writes the real destination.
  IrInstruction* lastAux = list->get<IrInstruction>(list->size() - 1);
  uint32_t mask = 0;
  for (uint32_t c = 0; c < 4; ++c)
    if (ilDestMode(mod, c) == IL_DEST_NOT_WRITTEN) mask |= 1u << (8 * c);
  setDestination(lastAux, internalType(type), tokenNumber(tok), mask);
  if (mod & IL_DEST_CLAMP) lastAux->saturate = 1;
  tok[1] = IL_DEST_WRITE_ALL;
  rewriteToken(tok, IL_REGISTER_R, t);
}

uint32_t Translator::destinationMask(const uint32_t* tok, IrInstruction* in, uint32_t callerMask, bool keptFlag) {
  const uint32_t mod = destinationModifier(tok);
  if (mod & IL_DEST_CLAMP) in->saturate = 1;
  uint32_t mask = 0;
  for (int c = 0; c < 4; ++c) {
    const uint32_t il = maskByteOfMode(ilDestMode(mod, static_cast<uint32_t>(c)));
    const uint32_t caller = selectorByte(callerMask, c);
    uint32_t byte;
    if (keptFlag) byte = il == 1 ? 1 : caller;
    else byte = caller != 0 ? caller : il;
    mask |= byte << (8 * c);
  }
  return mask;
}

// ---------------------------------------------------------------------------
// Plain and split instructions

void Translator::prepareOperands(uint32_t opcode, const IlOpcodeRecord& record) {
  if (options_.registerSet != nullptr) {
    if (const uint32_t* d = reader_.destination())
      if (ilRegisterType(d[0]) == IL_REGISTER_R) options_.registerSet->insert(d[0] & 0xFFFF);
  }
  if (record.destinationCount() != 0) {
    for (uint32_t row = 0; row <= ilMatrixExtraRows(opcode, 0) && row < IlReader::MAX_ROWS; ++row)
      if (uint32_t* d = reader_.destination(row)) translateDestination(d, following_);
  }
  for (uint32_t i = 0; i < reader_.sourceCount(); ++i)
    for (uint32_t row = 0; row <= ilMatrixExtraRows(opcode, i + 1) && row < IlReader::MAX_ROWS; ++row)
      if (uint32_t* s = reader_.source(i, row)) translateSource(s, preceding_);
}

void Translator::translatePlain(const IlOpcodeRecord& record, bool split) {
  const uint32_t opcode = reader_.currentOpcode();
  uint32_t* dst = reader_.destination();
  if (dst == nullptr) fail(ERROR_UNSUPPORTED);
  prepareOperands(opcode, record);
  IrInstruction* in = make(record.irOpcode);
  const uint32_t dstType = ilRegisterType(dst[0]);
  setDestination(in, internalType(dstType), tokenNumber(dst), WRITE_MASK_ALL);
  in->operand(0).selector = destinationMask(dst, in, WRITE_MASK_ALL, false);
  const uint32_t s = record.sourceCount();
  for (uint32_t i = 0; i < s; ++i) {
    const uint32_t* tok = reader_.source(i);
    uint32_t pending = split ? SWIZZLE_IDENTITY : in->operand(static_cast<int>(i) + 1).selector;
    setSource(in, static_cast<int>(i) + 1, operandValue(tok));
    applySourceModifier(pending, tok, in, static_cast<int>(i) + 1);
  }
  if (split) {
    const IrOperand realDestination = in->operand(0);
    const uint32_t mask = realDestination.selector;
    const int32_t t = newTemporary();
    setDestination(in, REGTYPE_R, t, mask);
    const bool scalar = isScalarUnitInstruction(ctx_, *in);
    uint32_t written[4];
    uint32_t count = 0;
    for (uint32_t c = 0; c < 4; ++c)
      if (selectorByte(mask, static_cast<int>(c)) != 1) written[count++] = c;
    auto moveScalarBytes = [&](IrInstruction* x, uint32_t c) {
      if (!scalar) return;
      static constexpr int BYTE_READ[4] = {0, 3, 0, 2};
      for (int k = 1; k <= 3 && k <= static_cast<int>(s); ++k) {
        IrOperand& o = x->operand(k);
        o.selector = withSelectorByte(o.selector, BYTE_READ[k], selectorByte(in->operand(k).selector, static_cast<int>(c)));
      }
    };
    for (uint32_t k = 0; k + 1 < count; ++k) {
      IrInstruction* copy = make(record.irOpcode);
      for (uint32_t j = 0; j <= s; ++j) copy->copyOperandFrom(static_cast<int>(j), *in, static_cast<int>(j));
      moveScalarBytes(copy, written[k]);
      copy->operand(0).selector = WRITE_MASK_NONE & ~(0xFFu << (8 * written[k]));
      copy->saturate = in->saturate;
      preceding_->push(copy);
    }
    if (count > 0) {
      moveScalarBytes(in, written[count - 1]);
      in->operand(0).selector = WRITE_MASK_NONE & ~(0xFFu << (8 * written[count - 1]));
    }
    IrInstruction* move = make(48);
    setDestination(move, realDestination.kind, realDestination.number, mask);
    setSource(move, 1, temp(t));
    following_->insertAt(0, move);
  }
  appendList(preceding_, current_);
  placeHere(in);
  appendList(following_, current_);
}

// ---------------------------------------------------------------------------
// The recipe interpreter

uint32_t Translator::stepLength(const int32_t* at) const {
  switch (*at) {
    case STEP_NEW_INSTRUCTION:
    case STEP_LITERAL:
    case STEP_SWIZZLE:
    case STEP_MASK:
    case STEP_WORD5:
    case STEP_CONDITION:
    case STEP_IF:
      return 2;
    case STEP_LITERAL_VECTOR:
      return 5;
    default:
      return 1;
  }
}

int32_t Translator::skipTo(int32_t kind) const {
  int32_t i = index_ + static_cast<int32_t>(stepLength(recipe_ + index_));
  while (recipe_[i] != kind) {
    if (recipe_[i] == STEP_RETURN) ctx_.fail(ERROR_UNSUPPORTED);
    i += static_cast<int32_t>(stepLength(recipe_ + i));
  }
  return i;
}

void Translator::callRecipe(const int32_t* recipe, Block* block) {
  if (recipe == nullptr) fail(ERROR_UNSUPPORTED);
  if (++recipeDepth_ > 16) fail(ERROR_UNSUPPORTED);
  CallFrame* frame = ctx_.make<CallFrame>(IR_POOL_PROGRAM);
  frame->recipe = recipe_;
  frame->index = index_;
  frame->block = block;
  frames_->push(frame);
  recipe_ = recipe;
  nextIndex_ = 0;
}

void Translator::completeIfReady() {
  if (instruction_ == nullptr) return;
  int32_t sources = instruction_->fixedSourceCount();
  if (sources < 0) sources = instruction_->srcCount;
  if (slot_ != sources + 1) return;
  if (!current_->isBreak() && !current_->isContinue()) placeHere(instruction_);
  instruction_ = nullptr;
  slot_ = 0;
  pendingSwizzle_ = SWIZZLE_IDENTITY;
  pendingMask_ = WRITE_MASK_ALL;
}

void Translator::bindTemporary(int n, int slot) {
  if (!hasTemporary_[n]) {
    temporaries_[n] = newTemporary();
    hasTemporary_[n] = true;
  }
  IrOperand& o = instruction_->operand(slot);
  o.reg = nullptr;
  o.kind = REGTYPE_R;
  o.number = temporaries_[n];
  if (slot == 0) {
    o.selector = pendingMask_;
  } else {
    applySourceModifier(pendingSwizzle_, nullptr, instruction_, slot);
  }
}

void Translator::bindRecipeOperand(int32_t step, int slot) {
  struct Position {
    int8_t column;  // source number, -1 the destination
    uint8_t flags;  // 1 destination, 2 constants read directly, 4 written directly
    uint8_t row;
  };
  static constexpr Position POSITIONS[19] = {
      {-1, 5, 0}, {-1, 5, 1}, {-1, 5, 2}, {-1, 5, 3}, {-1, 1, 0}, {0, 2, 0}, {0, 0, 0},
      {0, 2, 1},  {0, 2, 2},  {0, 2, 3},  {1, 2, 0},  {1, 2, 1},  {1, 2, 2}, {1, 2, 3},
      {2, 2, 0},  {3, 2, 0},  {4, 2, 0},  {5, 2, 0},  {0, 2, 0},
  };
  const Position& p = POSITIONS[step - 2];
  if (p.column < 0) {
    uint32_t* tok = reader_.destination(p.row);
    if (tok == nullptr) fail(ERROR_UNSUPPORTED);
    const Value v = operandValue(tok);
    if (slot == 0) {
      setDestination(instruction_, v.kind, v.number, WRITE_MASK_ALL);
      const uint32_t mask = destinationMask(tok, instruction_, pendingMask_, precedence_);
      instruction_->operand(0).selector = mask;
      if ((p.flags & 4) == 0 && mask != WRITE_MASK_ALL) {
        // A partial write goes through a temporary that a move copies.
        const int32_t t = newTemporary();
        instruction_->operand(0).kind = REGTYPE_R;
        instruction_->operand(0).number = t;
        IrInstruction* move = make(48);
        setDestination(move, v.kind, v.number, mask);
        setSource(move, 1, temp(t));
        following_->insertAt(0, move);
      }
    } else {
      const uint32_t keep = instruction_->operand(slot).modifiers;
      setSource(instruction_, slot, v);
      instruction_->operand(slot).modifiers = keep;
      applySourceModifier(pendingSwizzle_, nullptr, instruction_, slot);
    }
    return;
  }
  if (slot == 0) fail(ERROR_UNSUPPORTED);
  uint32_t* tok = reader_.source(static_cast<uint32_t>(p.column), p.row);
  if (tok == nullptr) fail(ERROR_UNSUPPORTED);
  uint32_t type = ilRegisterType(tok[0]);
  Value v = operandValue(tok);
  if (type == IL_REGISTER_INC0 && p.row > 0) v = Value{internalType(IL_REGISTER_INC1), 0, SWIZZLE_IDENTITY, false, false};
  const uint32_t keep = instruction_->operand(slot).modifiers;
  if ((type == IL_REGISTER_C || type == IL_TYPE_CBI) && (p.flags & 2) == 0) {
    const int32_t t = newTemporary();
    IrInstruction* copy = make(48);
    setDestination(copy, REGTYPE_R, t, WRITE_MASK_ALL);
    setSource(copy, 1, v);
    uint32_t identity = SWIZZLE_IDENTITY;
    applySourceModifier(identity, tok, copy, 1);
    placeHere(copy);
    rewriteToken(tok, IL_REGISTER_R, t);
    if (ilHasModifier(tok[0])) tok[1] = IL_SOURCE_IDENTITY;
    v = temp(t);
  }
  setSource(instruction_, slot, v);
  instruction_->operand(slot).modifiers = keep;
  applySourceModifier(pendingSwizzle_, tok, instruction_, slot);
}

void Translator::biasedSource() {
  const uint32_t mode = (reader_.instructionToken() >> 22) & 7;
  if (mode == 0) return;  // the next word, an operand step, runs as usual
  if (mode > 4) fail(ERROR_UNSUPPORTED);
  if (!hasTemporary_[1]) {
    temporaries_[1] = newTemporary();
    hasTemporary_[1] = true;
  }
  const uint32_t* tok = reader_.source(0);
  IrInstruction* add = make(17);
  setDestination(add, REGTYPE_R, temporaries_[1], WRITE_MASK_ALL);
  setSource(add, 1, operandValue(tok));
  applySourceModifier(pendingSwizzle_, tok, add, 1);
  setLiteral(add, 2, (mode == 1 || mode == 3) ? 0.5f : 1.0f, mode <= 2);
  placeHere(add);
  IrOperand& o = instruction_->operand(slot_);
  o.reg = nullptr;
  o.kind = REGTYPE_R;
  o.number = temporaries_[1];
  o.selector = SWIZZLE_IDENTITY;
  ++slot_;
  nextIndex_ = index_ + 2;  // the operand step after this one is not run
}

void Translator::executeStep() {
  const int32_t step = recipe_[index_];
  const int32_t* args = recipe_ + index_ + 1;
  if (step >= STEP_DEST_ROW0 && (step <= STEP_SRC3 || step == STEP_SRC0_ALT)) {
    if (instruction_ == nullptr) fail(ERROR_UNSUPPORTED);
    bindRecipeOperand(step, slot_);
    ++slot_;
    return;
  }
  if (step >= STEP_TEMP0 && step <= STEP_TEMP0 + 8) {
    if (instruction_ == nullptr) fail(ERROR_UNSUPPORTED);
    bindTemporary(step - STEP_TEMP0, slot_);
    ++slot_;
    return;
  }
  if (step >= STEP_CALL_SHARED && step <= STEP_CALL_SHARED + 6) {
    // Each step owns four entries; a larger control value has no recipe.
    if (control() > 3) fail(ERROR_UNSUPPORTED);
    callRecipe(ilSharedRecipe(static_cast<uint32_t>(step - STEP_CALL_SHARED) * 4 + control()), current_);
    return;
  }
  switch (step) {
    case STEP_NOTHING:
    case 22:
    case 55:
    case 61:
    case 63:
    case 64:
    case 66:
    case 68:
    case 80:
    case 99:
    case 140:
    case 141:
    case 142:
    case 143:
      return;
    case STEP_RETURN:
      if (frames_->empty()) {
        done_ = true;
        return;
      } else {
        CallFrame* frame = static_cast<CallFrame*>(frames_->popBack());
        recipe_ = frame->recipe;
        nextIndex_ = frame->index + static_cast<int32_t>(stepLength(frame->recipe + frame->index));
        if (frame->block != nullptr) current_ = frame->block;
        --recipeDepth_;
      }
      return;
    case STEP_NEW_INSTRUCTION:
      instruction_ = make(static_cast<uint32_t>(args[0]));
      slot_ = 0;
      return;
    case STEP_KN0: {
      if (instruction_ == nullptr) fail(ERROR_UNSUPPORTED);
      IrOperand& o = instruction_->operand(slot_);
      o.reg = nullptr;
      o.kind = REGTYPE_KN;
      o.number = 0;
      ++slot_;
      return;
    }
    case STEP_LITERAL: {
      if (instruction_ == nullptr) fail(ERROR_UNSUPPORTED);
      float v;
      std::memcpy(&v, &args[0], 4);
      const uint32_t keep = instruction_->operand(slot_).modifiers;
      setLiteral(instruction_, slot_, v);
      instruction_->operand(slot_).modifiers = keep;
      ++slot_;
      return;
    }
    case STEP_LITERAL_VECTOR: {
      if (instruction_ == nullptr) fail(ERROR_UNSUPPORTED);
      float v[4];
      std::memcpy(v, args, 16);
      const uint32_t keep = instruction_->operand(slot_).modifiers;
      setLiteral(instruction_, slot_, v[0], v[1], v[2], v[3]);
      IrOperand& o = instruction_->operand(slot_);
      o.modifiers = keep;
      o.selector = composeSwizzle(o.selector, pendingSwizzle_);
      ++slot_;
      return;
    }
    case STEP_SWIZZLE:
      pendingSwizzle_ = static_cast<uint32_t>(args[0]);
      return;
    case STEP_MASK:
      pendingMask_ = static_cast<uint32_t>(args[0]);
      return;
    case STEP_ABS:
      if (instruction_ == nullptr) fail(ERROR_UNSUPPORTED);
      instruction_->operand(slot_).modifiers |= OPERAND_ABS;
      return;
    case STEP_NEGATE:
      if (instruction_ == nullptr) fail(ERROR_UNSUPPORTED);
      instruction_->operand(slot_).modifiers ^= OPERAND_NEGATE;
      return;
    case STEP_PRECEDENCE:
      precedence_ = true;
      return;
    case STEP_BIASED_SOURCE:
      if (instruction_ == nullptr) fail(ERROR_UNSUPPORTED);
      biasedSource();
      return;
    case STEP_SATURATE:
      if (instruction_ != nullptr) instruction_->saturate = 1;
      return;
    case STEP_WORD5:
      if (instruction_ != nullptr) instruction_->perChannel[5] = static_cast<uint32_t>(args[0]);
      return;
    case STEP_RESOURCE: {
      if (instruction_ == nullptr) fail(ERROR_UNSUPPORTED);
      const uint32_t r = checkedResource((reader_.instructionToken() >> 16) & 0xFF);
      instruction_->perChannel[0] = instruction_->perChannel[1] = r;
      if (static_cast<int32_t>(r) > out_.highestResource) out_.highestResource = static_cast<int32_t>(r);
      target_->markResourceUsed(r);
      instruction_->perChannel[3] = resourceKindWord(r);
      return;
    }
    case STEP_UNIT:
      if (instruction_ == nullptr) fail(ERROR_UNSUPPORTED);
      instruction_->perChannel[0] = instruction_->perChannel[1] = (reader_.instructionToken() >> 16) & 0xFF;
      return;
    case STEP_MARK_REGISTER: {
      const uint32_t* d = reader_.destination();
      if (d == nullptr) fail(ERROR_UNSUPPORTED);
      IlRegister* reg = program_.registers->findOrCreate(internalType(ilRegisterType(d[0])), tokenNumber(d), 0);
      if (control() != 0) reg->flags = (reg->flags & ~0xFFu) | 1u;
      return;
    }
    case STEP_KEEP:
      if (instruction_ == nullptr) fail(ERROR_UNSUPPORTED);
      program_.addKeptInstruction(instruction_);
      instruction_->flags[0] |= INSTR_NEEDED;
      return;
    case STEP_CONDITION: {
      ConditionRecord* c = ctx_.make<ConditionRecord>(IR_POOL_PROGRAM);
      const uint32_t token = reader_.instructionToken();
      c->flag = args[0] == 67 ? ((token >> 18) & 1) != 0 : args[0] == 100 ? ((token >> 24) & 1) != 0 : args[0] == 108;
      conditions_->push(c);
      return;
    }
    case STEP_IF_NOT:
      if (conditions_->empty()) fail(ERROR_UNSUPPORTED);
      if (!static_cast<ConditionRecord*>(conditions_->at(conditions_->size() - 1))->flag)
        nextIndex_ = skipTo(STEP_ELSE_CONDITION);
      return;
    case STEP_ELSE_CONDITION:
      if (conditions_->empty()) fail(ERROR_UNSUPPORTED);
      if (static_cast<ConditionRecord*>(conditions_->at(conditions_->size() - 1))->flag)
        nextIndex_ = skipTo(STEP_END_CONDITION);
      return;
    case STEP_END_CONDITION:
      conditions_->popBack();
      return;
    case STEP_CALL_BY_CONTROL_A:
    case STEP_CALL_BY_CONTROL_A + 1:
    case STEP_CALL_BY_CONTROL_A + 2:
      callRecipe(ilRecipeByControl(step, control()), current_);
      return;
    case STEP_CALL_BY_LOW_BITS:
      callRecipe(ilLowBitsRecipe(control() & 3), current_);
      return;
    case STEP_CALL_COMPARE_SELECT:
      callRecipe(ilCompareSelectRecipe(control() & 7), current_);
      return;
    case STEP_CALL_BY_BIT0:
      callRecipe(ilBit0Recipe(control() & 1), current_);
      return;
    case STEP_CALL_VARIANT:
      callRecipe(ilVariantRecipe(control() & 7), current_);
      return;
    case STEP_ERROR:
      fail(ERROR_UNSUPPORTED);
    case STEP_IF:
      openIf(args[0]);
      return;
    case STEP_ELSE_BRANCH:
      elseBranch();
      return;
    case STEP_ENDIF:
      endIf();
      return;
    case STEP_LOOP:
      openLoop();
      return;
    case STEP_ENDLOOP:
      endLoop();
      return;
    case STEP_BREAK:
      jump(true);
      return;
    case STEP_CONTINUE:
      jump(false);
      return;
    case STEP_BREAK_DISPATCH: {
      const uint32_t kind = reader_.innermostBlockKind();
      if (kind == 62 || kind == 113) callRecipe(ilBreakRecipe(), nullptr);
      return;
    }
    case STEP_SAMPLE:
      sample();
      return;
    default:
      done_ = true;
      return;
  }
}

void Translator::expandRecipe(const int32_t* recipe) {
  if (recipe == nullptr) fail(ERROR_UNSUPPORTED);
  const uint32_t opcode = reader_.currentOpcode();
  const IlOpcodeRecord* record = ilOpcodeRecord(opcode);
  prepareOperands(opcode, *record);
  appendList(preceding_, current_);
  instruction_ = nullptr;
  slot_ = 0;
  pendingSwizzle_ = SWIZZLE_IDENTITY;
  pendingMask_ = WRITE_MASK_ALL;
  precedence_ = false;
  for (bool& h : hasTemporary_) h = false;
  conditions_->clear();
  frames_->clear();
  recipeDepth_ = 0;
  recipe_ = recipe;
  index_ = 0;
  done_ = false;
  for (;;) {
    nextIndex_ = -1;
    executeStep();
    completeIfReady();
    if (done_) break;
    index_ = nextIndex_ >= 0 ? nextIndex_ : index_ + static_cast<int32_t>(stepLength(recipe_ + index_));
  }
  if (!current_->isBreak() && !current_->isContinue()) appendList(following_, current_);
  else following_->clear();
}

// ---------------------------------------------------------------------------
// Structured control flow

Block* Translator::newBlock(int32_t depth) {
  Block* b = Block::create(ctx_);
  b->loopDepth = depth;
  return b;
}

void Translator::insertBehindLast(Block* block, bool edge) {
  program_.insertBlockAfter(last_, block);
  if (edge) last_->addEdge(block);
  last_ = block;
}

void Translator::openIf(int32_t kind) {
  IfHeaderBlock* enclosing = innermostIf();
  if (enclosing != nullptr) enclosing->innermost = 0;
  IfHeaderBlock* header;
  IrInstruction* condition;
  if (kind == 104) {
    const uint32_t* tok = reader_.source(0);
    if (tok == nullptr) fail(ERROR_UNSUPPORTED);
    condition = make(136);
    setSource(condition, 1, operandValue(tok));
    condition->perChannel[0] = 1;
    header = IfHeaderSBlock::create(condition, enclosing, ctx_);
  } else if (kind == 105) {
    const uint32_t* a = reader_.source(0);
    const uint32_t* b = reader_.source(1);
    if (a == nullptr || b == nullptr) fail(ERROR_UNSUPPORTED);
    const uint32_t code = (reader_.instructionToken() >> 16) & 7;
    static constexpr uint32_t COMPARES[6] = {38, 41, 39, 40, 39, 40};
    if (code > 5) fail(ERROR_UNSUPPORTED);
    IrInstruction* compare = make(COMPARES[code]);
    const int32_t t = newTemporary();
    setDestination(compare, REGTYPE_R, t, MASK_W);
    const bool swap = code == 2 || code == 3;
    const uint32_t* first = swap ? b : a;
    const uint32_t* second = swap ? a : b;
    const uint32_t swizzle = replicate(selectorByte(pendingSwizzle_, 0));
    uint32_t pending = swizzle;
    setSource(compare, 1, operandValue(first));
    applySourceModifier(pending, first, compare, 1);
    pending = swizzle;
    setSource(compare, 2, operandValue(second));
    applySourceModifier(pending, second, compare, 2);
    placeHere(compare);
    condition = make(135);
    condition->perChannel[0] = 0;
    setSource(condition, 1, temp(t, replicate(3)));
    header = IfHeaderBlock::create(condition, enclosing, nullptr, ctx_);
  } else {
    fail(ERROR_UNSUPPORTED);
  }
  header->setLoopDepth(depth_);
  program_.bindOperandRegisters(condition);
  if (!ifs_->empty()) header->outermost = 0;
  ifs_->push(header);
  if (LoopHeaderBlock* loop = innermostLoop()) ++loop->ifCount;
  insertBehindLast(header);
  Block* thenBlock = header->thenBlock;
  thenBlock->loopDepth = depth_;
  program_.insertBlockAfter(header, thenBlock);
  last_ = current_ = thenBlock;
}

void Translator::elseBranch() {
  IfHeaderBlock* header = innermostIf();
  if (header == nullptr || header->elseBlock != nullptr) fail(ERROR_UNSUPPORTED);
  Block* e = newBlock(depth_);
  header->elseBlock = e;
  header->addEdge(e);
  program_.insertBlockAfter(last_, e);
  last_ = current_ = e;
}

void Translator::endIf() {
  IfHeaderBlock* header = innermostIf();
  if (header == nullptr) fail(ERROR_UNSUPPORTED);
  Block* footer = header->footer;
  footer->loopDepth = depth_;
  program_.insertBlockAfter(last_, footer);
  Block* thenEnd = header->thenBranchEnd();
  thenEnd->loopDepth = depth_;
  if (!thenEnd->isBreak() && !thenEnd->isContinue()) thenEnd->addEdge(footer);
  Block* elseEnd = header->elseBranchEnd();
  if (elseEnd == header) {
    Block* e = newBlock(depth_);
    header->elseBlock = e;
    header->addEdge(e);
    program_.insertBlockAfter(last_, e);
    elseEnd = e;
  }
  elseEnd->loopDepth = depth_;
  if (!elseEnd->isBreak() && !elseEnd->isContinue()) elseEnd->addEdge(footer);
  Block* next = newBlock(depth_);
  program_.insertBlockAfter(footer, next);
  if (footer->hasPredecessors()) footer->addEdge(next);
  last_ = current_ = next;
  ifs_->popBack();
  if (LoopHeaderBlock* loop = innermostLoop()) --loop->ifCount;
}

void Translator::openLoop() {
  LoopHeaderBlock* enclosing = innermostLoop();
  const uint32_t opcode = reader_.currentOpcode();
  const bool counterless = opcode == 113;
  int32_t constant = 0;
  if (!counterless) {
    const uint32_t* tok = reader_.source(0);
    if (tok == nullptr) fail(ERROR_UNSUPPORTED);
    constant = static_cast<int32_t>(tok[0] & 0xFFFF);
  }
  LoopHeaderBlock* header = LoopHeaderBlock::create(constant, enclosing, counterless, ctx_);
  header->loopDepth = depth_;
  if (control() & 1) header->repeat = 1;
  program_.bindOperandRegisters(header->loopInstruction);
  loops_->push(header);
  ++depth_;
  insertBehindLast(header);
  Block* body = newBlock(depth_);
  insertBehindLast(body);
  current_ = body;
  header->firstInstructionId = ctx_.instructionCounter;
}

void Translator::endLoop() {
  LoopHeaderBlock* header = innermostLoop();
  if (header == nullptr) fail(ERROR_UNSUPPORTED);
  Block* footer = header->footer;
  Block* post = header->postFooter;
  footer->loopDepth = depth_;
  program_.insertBlockAfter(last_, footer);
  if (!last_->isBreak() && !last_->isContinue() && last_->hasPredecessors()) last_->addEdge(footer);
  if (footer->hasPredecessors()) footer->addEdge(header);
  Block* exit = newBlock(depth_ - 1);
  header->addEdge(exit);
  program_.insertBlockAfter(footer, exit);
  exit->addEdge(post);
  post->loopDepth = depth_ - 1;
  program_.insertBlockAfter(exit, post);
  Block* next = newBlock(depth_ - 1);
  program_.insertBlockAfter(post, next);
  post->addEdge(next);
  last_ = current_ = next;
  loops_->popBack();
  --depth_;
}

void Translator::jump(bool isBreak) {
  LoopHeaderBlock* loop = innermostLoop();
  if (loop == nullptr) return;
  Block* k = isBreak ? static_cast<Block*>(BreakBlock::create(loop, loop->ifCount, ctx_))
                     : static_cast<Block*>(ContinueBlock::create(loop, loop->ifCount, ctx_));
  k->loopDepth = depth_;
  insertBehindLast(k);
  if (isBreak) {
    k->addEdge(loop->postFooter);
    ++loop->breakCount;
  } else {
    k->addEdge(loop->footer);
    loop->hasContinue = 1;
  }
  current_ = k;
}

// ---------------------------------------------------------------------------
// Declarations, subroutines, exports

void Translator::declareInputRange() {
  const uint32_t* a = reader_.source(0);
  const uint32_t* b = reader_.source(1);
  if (a == nullptr || b == nullptr) fail(ERROR_UNSUPPORTED);
  const uint32_t type = internalType(ilRegisterType(a[0]));
  const int32_t first = tokenNumber(a);
  const int32_t end = tokenNumber(b);
  if (end < first) fail(ERROR_UNSUPPORTED);
  auto widen = [](int32_t& lo, int32_t& hi, int32_t x, int32_t y) {
    if (x < lo) lo = x;
    if (y > hi) hi = y;
  };
  const bool vertex = program_.shaderKind == 0;
  if (type == REGTYPE_INTEX || type == REGTYPE_PIVO ||
      ((type == REGTYPE_IN || type == REGTYPE_V) && program_.shaderKind == 1)) {
    widen(out_.firstRangeLowest, out_.firstRangeHighest, first, end);
    out_.inputCopyType = type;
    out_.rangeFlags |= 1;
    if (vertex && (type == REGTYPE_INTEX || type == REGTYPE_PIVO))
      for (int32_t n = out_.firstRangeLowest; n < out_.firstRangeHighest; ++n)
        program_.registers->findOrCreate(type, n, 0);
  } else if (type == REGTYPE_IN || type == REGTYPE_V) {
    out_.rangeFlags |= 2;
    widen(out_.secondRangeLowest, out_.secondRangeHighest, first, end);
    if (vertex)
      for (int32_t n = first; n < end; ++n) program_.registers->findOrCreate(type, n, 0);
  }
}

void Translator::declareUnwrittenDefaults() {
  const uint32_t* d = reader_.destination();
  if (d == nullptr) fail(ERROR_UNSUPPORTED);
  const uint32_t token = reader_.instructionToken();
  const uint32_t codes[4] = {control() & 3, (token >> 18) & 3, (token >> 20) & 3, (token >> 22) & 3};
  const bool temporaries = ilRegisterType(d[0]) == IL_REGISTER_R;
  for (uint32_t c = 0; c < 4; ++c) {
    if (codes[c] == 3) continue;
    out_.unwrittenDefaults[temporaries ? 0 : 1][c] = codes[c];
    if (temporaries) program_.defaultComponents[c] = codes[c];
  }
}

void Translator::declareInterpolatedInput() {
  if (program_.shaderKind != 1) return;
  const uint32_t* d = reader_.destination();
  if (d == nullptr) fail(ERROR_UNSUPPORTED);
  const uint32_t ilType = ilRegisterType(d[0]);
  const uint32_t type = internalType(ilType);
  const int32_t n = tokenNumber(d);
  IlRegister* reg = program_.registers->findOrCreate(type, n, 0);
  IrInstruction* decl = reg->declaration;
  if (decl == nullptr) return;
  const uint32_t token = reader_.instructionToken();
  const uint32_t modes[4] = {control() & 3, (token >> 18) & 3, (token >> 20) & 3, (token >> 22) & 3};
  const uint32_t usage = usageFromIlRegisterCode(static_cast<int32_t>(ilType));
  for (int c = 0; c < 4; ++c) decl->setComponentImport(c, modes[c], usage, static_cast<uint32_t>(n));
  uint32_t flags = 0;
  if (token & (1u << 24)) flags |= 0x1;
  if (token & (1u << 25)) flags |= 0x10;
  if (token & (1u << 26)) flags |= 0x20;
  if (token & (1u << 27)) flags |= 0x40;
  decl->perChannel[8] = flags;
  decl->perChannel[4] = type;
  decl->perChannel[5] = static_cast<uint32_t>(n);
}

void Translator::declareInputWithUsage() {
  const uint32_t* d = reader_.destination();
  if (d == nullptr) fail(ERROR_UNSUPPORTED);
  const uint32_t token = reader_.instructionToken();
  const uint32_t usage = usageFromIlDeclaration(control() & 31);
  const uint32_t index = (token >> 21) & 0xFF;
  uint32_t modes[4] = {3, 3, 3, 3};
  uint32_t extraFlags = 0;
  if (token & IL_INSTRUCTION_EXTRA_31) {
    const uint32_t e = reader_.extraToken(0);
    for (uint32_t c = 0; c < 4; ++c) modes[c] = (e >> (2 * c)) & 3;
    extraFlags = (e >> 8) & 7;
  }
  const int32_t n = tokenNumber(d);
  if (n < out_.pixelInputLowest) out_.pixelInputLowest = n;
  if (n > out_.pixelInputHighest) out_.pixelInputHighest = n;
  out_.inputCopyType = REGTYPE_PIVO;
  IlRegister* reg = program_.registers->findOrCreate(internalType(ilRegisterType(d[0])), n, 0);
  IrInstruction* decl = reg->declaration;
  if (decl == nullptr) return;
  if ((extraFlags & 1) == 0) decl->perChannel[8] |= 0x1;
  if (extraFlags & 4) decl->perChannel[8] |= 0x8;
  if (extraFlags & 2) decl->perChannel[8] |= 0x4;
  for (int c = 0; c < 4; ++c)
    if (modes[c] != 0) decl->setComponentImport(c, modes[c], usage, index);
}

void Translator::declareResource() {
  const uint32_t token = reader_.instructionToken();
  const uint32_t slot = control() & 0xFF;
  if (slot >= target_->resourceLimit()) fail(ERROR_INDEX_LIMIT);
  IlResourceRecord& r = out_.resources[slot];
  r.kind = (token >> 27) & 3;
  r.flag = (token >> 29) & 1;
  if ((token >> 24) & 7) r.dimension = (token >> 24) & 7;
}

void Translator::vertexFetch(uint32_t stream, const uint32_t* destination, uint32_t routing, Block* block,
                             const uint32_t* source) {
  const uint32_t type = internalType(ilRegisterType(destination[0]));
  const int32_t n = tokenNumber(destination);
  uint32_t mask = 0, swizzle = 0;
  for (int c = 0; c < 4; ++c) {
    const uint32_t byte = selectorByte(routing, c);
    if (byte >= 4 && byte <= 7) swizzle |= (byte - 4) << (8 * c);
    else mask |= 1u << (8 * c);
  }
  const uint32_t slots = target_->vertexFetchSlots(stream);
  for (uint32_t k = 0; k < slots; ++k) {
    IrInstruction* fetch = make(101);
    setDestination(fetch, type, n, mask);
    fetch->perChannel[1] = stream;
    fetch->perChannel[5] = swizzle;
    if (source != nullptr) {
      setSource(fetch, 1, operandValue(source));
      uint32_t pending = SWIZZLE_IDENTITY;
      applySourceModifier(pending, source, fetch, 1);
    } else {
      setSource(fetch, 1, Value{REGTYPE_SI, 0, SWIZZLE_IDENTITY, false, false});
    }
    place(fetch, block);
  }
}

void Translator::declareVertexInput() {
  const uint32_t* d = reader_.destination();
  if (d == nullptr) fail(ERROR_UNSUPPORTED);
  const uint32_t token = reader_.instructionToken();
  uint32_t routing = 0x07060504;
  uint32_t next = 0;
  auto route = [&](auto written) {
    routing = 0x01010101;
    for (int c = 0; c < 4; ++c)
      if (written(c)) routing = withSelectorByte(routing, c, 4 + next++);
  };
  if (token & IL_INSTRUCTION_EXTRA_31) {
    const uint32_t e = reader_.extraToken(0);
    route([&](int c) { return ((e >> (2 * c)) & 3) != 0; });
  }
  if (ilHasModifier(d[0])) {
    const uint32_t mod = d[1];
    route([&](int c) { return ilDestMode(mod, static_cast<uint32_t>(c)) != IL_DEST_NOT_WRITTEN; });
  }
  if (next > 4) fail(ERROR_UNSUPPORTED);
  const int32_t n = tokenNumber(d);
  if (n < out_.vertexInputLowest) out_.vertexInputLowest = n;
  if (n > out_.vertexInputHighest) out_.vertexInputHighest = n;
  vertexFetch(control() & 63, d, routing, program_.entry, nullptr);
}

void Translator::declareOutputWithUsage() {
  const uint32_t* d = reader_.destination();
  if (d == nullptr) fail(ERROR_UNSUPPORTED);
  const uint32_t token = reader_.instructionToken();
  const uint32_t usage = usageFromIlDeclaration(control() & 31);
  bool skipped[4] = {};
  if (token & IL_INSTRUCTION_EXTRA_31) {
    const uint32_t e = reader_.extraToken(0);
    for (uint32_t c = 0; c < 4; ++c) skipped[c] = ((e >> (2 * c)) & 3) == 0;
  }
  const int32_t n = tokenNumber(d);
  if (usage == 0) program_.registers->positionOutputNumber = n;
  if (usage == 1) program_.registers->pointSizeOutputNumber = n;
  if (n < out_.pixelInputLowest) out_.pixelInputLowest = n;
  if (n > out_.pixelInputHighest) out_.pixelInputHighest = n;
  out_.inputCopyType = REGTYPE_PIVO;
  IlRegister* reg = program_.registers->findOrCreate(internalType(ilRegisterType(d[0])), n, 0);
  IrInstruction* exportInstruction = reg->exportInstruction;
  if (exportInstruction == nullptr) return;
  for (int c = 0; c < 4; ++c)
    if (!skipped[c]) exportInstruction->setComponentUsage(c, usage, (token >> 21) & 0xFF);
}

void Translator::defineConstant(uint32_t ilType, int32_t number, uint32_t count, const uint32_t* values,
                                bool create) {
  uint32_t kind;
  switch (ilType) {
    case IL_REGISTER_B: kind = LITERAL_BOOLEAN; break;
    case IL_REGISTER_C: kind = LITERAL_FLOAT; break;
    case IL_REGISTER_I:
    case IL_REGISTER_K: kind = LITERAL_INTEGER; break;
    default: return;
  }
  const uint32_t type = internalType(ilType);
  IlRegister* reg = create ? program_.registers->findOrCreate(type, number, 0)
                           : program_.registers->find(type, number, 0);
  if (reg == nullptr || reg->declaration == nullptr) return;
  IrInstruction* decl = reg->declaration;
  uint32_t bits = decl->literalDefinedBits();
  if (!create && bits != 0) return;  // the program's own definition stands
  if (create) program_.addLiteralDefinition(decl);
  for (uint32_t c = 0; c < 4; ++c) {
    if (kind == LITERAL_BOOLEAN) {
      decl->setLiteralComponent(static_cast<int>(c), kind, count > 0 ? (values[0] != 0 ? 1u : 0u) : 0u);
      bits |= 1u << c;
    } else if (c < count) {
      decl->setLiteralComponent(static_cast<int>(c), kind, values[c]);
      bits |= 1u << c;
    }
  }
  decl->setLiteralDefinedBits(bits);
}

SubrEntryBlock* Translator::findSubroutine(uint32_t label) const {
  for (uint32_t i = 0; i < out_.subroutines->size(); ++i) {
    SubrEntryBlock* e = out_.subroutines->get<SubrEntryBlock>(i);
    if (e->label == label) return e;
  }
  return nullptr;
}

void Translator::subroutineLabel() {
  const uint32_t label = reader_.trailingToken(0);
  SubrEntryBlock* entry = findSubroutine(label);
  if (entry == nullptr) {
    entry = SubrEntryBlock::create(label, ctx_);
    entry->callers = IrPtrVector::create(ctx_, IR_POOL_PROGRAM);
    out_.subroutines->push(entry);
  } else if (entry->program != nullptr && entry->isLinked()) {
    fail(ERROR_UNSUPPORTED);  // a second label with the same number
  }
  subroutine_ = entry;
  entry->loopDepth = depth_;
  insertBehindLast(entry);
  Block* body = newBlock(depth_);
  insertBehindLast(body);
  current_ = body;
}

void Translator::call() {
  const uint32_t label = reader_.trailingToken(0);
  CallBlock* callBlock = CallBlock::create(label, ctx_);
  callBlock->loopDepth = depth_;
  insertBehindLast(callBlock);
  if (IfHeaderBlock* inner = innermostIf()) inner->innermost = 0;
  SubrEntryBlock* entry = findSubroutine(label);
  if (entry == nullptr) {
    entry = SubrEntryBlock::create(label, ctx_);
    entry->callers = IrPtrVector::create(ctx_, IR_POOL_PROGRAM);
    out_.subroutines->push(entry);
  }
  callBlock->subroutine = entry;
  entry->callers->push(callBlock);
  Block* next = newBlock(depth_);
  insertBehindLast(next);
  current_ = next;
}

void Translator::subroutineReturn() {
  if (subroutine_ == nullptr) {
    current_->addEdge(program_.exit);
    last_ = program_.exit;
    return;
  }
  if (subroutine_->exit != nullptr) return;
  SubrExitBlock* exit = SubrExitBlock::create(subroutine_, ctx_);
  exit->loopDepth = depth_;
  insertBehindLast(exit);
  current_ = exit;
}

void Translator::memoryExport() {
  const uint32_t* index = reader_.source(0);
  const uint32_t* value = reader_.source(1);
  if (index == nullptr || value == nullptr) fail(ERROR_UNSUPPORTED);
  const uint32_t unit = control() & 63;
  IrInstruction* resource = make(143);
  setDestination(resource, REGTYPE_M_RSC, 0, WRITE_MASK_ALL);
  resource->perChannel[0] = 0;
  placeHere(resource);
  IrInstruction* address = make(19);
  setDestination(address, REGTYPE_ADDR, 0, WRITE_MASK_ALL);
  setSource(address, 1, operandValue(index));
  uint32_t pending = SWIZZLE_IDENTITY;
  applySourceModifier(pending, index, address, 1);
  address->operand(1).selector = replicate(selectorByte(address->operand(1).selector, 0));
  setLiteral(address, 2, 0.0f, 1.0f, 0.0f, 0.0f);
  const uint32_t references[4] = {(unit << 16) | 19, (unit << 16) | 18, (unit << 16) | 17, (unit << 16) | 16};
  setDriverConstantOperand(*address, ctx_, 3, references);
  placeHere(address);
  IlRegister* rsc = program_.registers->findOrCreate(REGTYPE_M_RSC, 0, 0);
  IlRegister* addr = program_.registers->findOrCreate(REGTYPE_ADDR, 0, 0);
  address->addSourceRegister(rsc);
  if (memoryExported_) address->addSourceRegister(addr);
  address->makeOutputWrite(ctx_, REGTYPE_ADDR, 0);
  program_.addOutputInstruction(address);
  address->flags[0] |= INSTR_KEEP;
  address->dstCount = 1;
  uint32_t n = (reader_.instructionToken() >> 21) & 63;
  if (n > 4) n = 0;
  IrInstruction* move = make(48);
  setDestination(move, REGTYPE_MEM, static_cast<int32_t>(n), WRITE_MASK_ALL);
  setSource(move, 1, operandValue(value));
  placeHere(move);
  move->addSourceRegister(addr);
  move->addSourceRegister(rsc);
  move->makeOutputWrite(ctx_, REGTYPE_MEM, static_cast<int32_t>(n));
  program_.addOutputInstruction(move);
  move->flags[0] |= INSTR_KEEP;
  memoryExported_ = true;
  out_.memoryExport = true;
}

void Translator::earlyExit(uint32_t opcode, uint32_t word) {
  IrInstruction* in = make(opcode);
  in->perChannel[0] = word;
  placeHere(in);
  out_.earlyExits->push(in);
}

void Translator::importConstants() {
  const IlRequestConstants* k = options_.constants;
  if (k == nullptr) return;
  for (uint32_t i = 0; i < k->boolCount; ++i) reader_.addBoolConstant(static_cast<int32_t>(i), k->bools[i] != 0);
  for (uint32_t i = 0; i < k->intCount; ++i) reader_.addIntegerConstant(static_cast<int32_t>(i), k->ints + 4 * i);
  for (uint32_t i = 0; i < k->floatCount; ++i) reader_.addFloatConstant(k->floats[i].reg, k->floats[i].valueBits);
}

void Translator::declareRequestConstants() {
  const IlRequestConstants* k = options_.constants;
  if (k == nullptr) return;
  for (uint32_t i = 0; i < k->boolCount; ++i) {
    const uint32_t v = k->bools[i];
    defineConstant(IL_REGISTER_B, static_cast<int32_t>(i), 1, &v, false);
  }
  for (uint32_t i = 0; i < k->intCount; ++i)
    defineConstant(IL_REGISTER_I, static_cast<int32_t>(i), 4, k->ints + 4 * i, false);
  for (uint32_t i = 0; i < k->floatCount; ++i)
    defineConstant(IL_REGISTER_C, k->floats[i].reg, 4, k->floats[i].valueBits, false);
}

void Translator::translateHandWritten(uint32_t opcode, const IlOpcodeRecord& record) {
  (void)record;
  switch (opcode) {
    case 8: call(); return;
    case 20: declareInputRange(); return;
    case 21: declareUnwrittenDefaults(); return;
    case 22:
    case 24: declareInterpolatedInput(); return;
    case 23: declareInputWithUsage(); return;
    case 25: declareResource(); return;
    case 26: declareVertexInput(); return;
    case 27: declareOutputWithUsage(); return;
    case 28:
    case 29: {
      const uint32_t* d = reader_.destination();
      if (d == nullptr) fail(ERROR_UNSUPPORTED);
      uint32_t values[4] = {};
      for (uint32_t i = 0; i < reader_.trailingCount() && i < 4; ++i) values[i] = reader_.trailingToken(i);
      defineConstant(ilRegisterType(d[0]), tokenNumber(d), reader_.trailingCount(), values, true);
      return;
    }
    case 43:
      current_->addEdge(program_.exit);
      last_ = program_.exit;
      return;
    case 50: subroutineLabel(); return;
    case 66: memoryExport(); return;
    case 67: {
      const uint32_t* d = reader_.destination();
      const uint32_t* s = reader_.source(0);
      if (d == nullptr || s == nullptr) fail(ERROR_UNSUPPORTED);
      prepareOperands(opcode, record);
      appendList(preceding_, current_);
      uint32_t routing = 0x07060504;
      if (ilHasModifier(d[0])) {
        routing = 0x01010101;
        uint32_t next = 0;
        for (int c = 0; c < 4; ++c)
          if (ilDestMode(d[1], static_cast<uint32_t>(c)) != IL_DEST_NOT_WRITTEN)
            routing = withSelectorByte(routing, c, 4 + next++);
      }
      vertexFetch(control() & 63, d, routing, current_, s);
      appendList(following_, current_);
      return;
    }
    case 83: subroutineReturn(); return;
    case 115: earlyExit(271, reader_.trailingCount() > 0 ? reader_.trailingToken(0) : 0); return;
    case 350: earlyExit(288, 0); return;
    case 122: out_.il122Value = control(); return;
    // 119 (indexed scratch arrays) and 132 (a barrier whose record names
    // no IR opcode) have no translation here.
    default: fail(ERROR_UNSUPPORTED);
  }
}

// ---------------------------------------------------------------------------
// Texture samples

void Translator::sample() {
  struct Row {
    uint32_t opcode;
    uint32_t sources;
    uint32_t flags;
    uint32_t irOpcode;
  };
  static constexpr Row ROWS[] = {
      {93, 1, 0x0, 102}, {94, 2, 0x802, 115}, {95, 3, 0x4, 117}, {96, 1, 0x9, 105}, {97, 1, 0x10, 109},
  };
  const uint32_t opcode = reader_.currentOpcode();
  const Row* row = nullptr;
  for (const Row& r : ROWS)
    if (r.opcode == opcode) row = &r;
  if (row == nullptr) fail(ERROR_UNSUPPORTED);
  const uint32_t token = reader_.instructionToken();
  const uint32_t r = checkedResource((token >> 16) & 0xFF);
  const uint32_t n = (token >> 16) & 0xFF;
  if (n >= target_->samplerLimit()) fail(ERROR_INDEX_LIMIT);
  const uint32_t flags = row->flags;
  if (target_->isResourceMasked(r)) {
    instruction_ = make(48);
    slot_ = 0;
    precedence_ = true;
    bindRecipeOperand(STEP_DEST, 0);
    slot_ = 1;
    setLiteral(instruction_, 1, 0.0f);
    slot_ = 2;
    completeIfReady();
    return;
  }
  if (static_cast<int32_t>(r) > out_.highestResource) out_.highestResource = static_cast<int32_t>(r);
  target_->markResourceUsed(r);
  target_->markSamplerUsed(n);

  IlSamplerState* state = ctx_.make<IlSamplerState>(IR_POOL_PROGRAM);
  static constexpr uint16_t INITIAL[18] = {3, 3, 3, 7, 7, 3, 3, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(state->fields, INITIAL, sizeof INITIAL);
  state->sampler = n;
  uint32_t extra = 0;
  auto code = [](uint32_t c) -> uint16_t { return c == 1 ? 0 : c == 2 ? 1 : 3; };
  if (token & IL_INSTRUCTION_EXTRA_31) {
    const uint32_t e = reader_.extraToken(extra++);
    state->fields[0] = code(e & 7);
    state->fields[1] = code((e >> 3) & 7);
    state->fields[2] = code((e >> 12) & 7);
    state->fields[5] = code((e >> 6) & 7);
    state->fields[6] = code((e >> 9) & 7);
    state->fields[3] = code((e >> 15) & 7);
    state->fields[11] = static_cast<uint16_t>((e >> 18) & 0x7F);
  }
  if (token & IL_INSTRUCTION_EXTRA_30) {
    const uint32_t o = reader_.extraToken(extra++);
    state->fields[12] = static_cast<uint16_t>(o & 0xFF);
    state->fields[13] = static_cast<uint16_t>((o >> 8) & 0xFF);
    state->fields[14] = (flags & 0x1) ? 0 : static_cast<uint16_t>((o >> 16) & 0xFF);
  }
  state->fields[9] = (token & (1u << 24)) ? 0 : 1;
  state->fields[7] = (token & (1u << 25)) ? 0 : 1;
  if (flags & 0x2) state->fields[8] = 1;

  // Copies of the coordinate and the other sources.
  int32_t copies[3] = {};
  for (uint32_t i = 0; i < row->sources; ++i) {
    copies[i] = newTemporary();
    instruction_ = make(48);
    slot_ = 0;
    IrOperand& d = instruction_->operand(0);
    d.kind = REGTYPE_R;
    d.number = copies[i];
    d.selector = WRITE_MASK_ALL;
    slot_ = 1;
    precedence_ = true;
    bindRecipeOperand(static_cast<int32_t>(i == 0 ? STEP_SRC0 : i == 1 ? STEP_SRC1 : STEP_SRC2), 1);
    slot_ = 2;
    completeIfReady();
  }
  const int32_t coordinate = copies[0];
  const uint32_t dimension = out_.resources[r].dimension;
  int32_t arrayIndex = 0;
  bool haveArrayIndex = false;
  if (dimension == 12) {
    arrayIndex = newTemporary();
    haveArrayIndex = true;
    IrInstruction* in = make(48);
    setDestination(in, REGTYPE_R, arrayIndex, 0x01000101);
    setSource(in, 1, temp(coordinate, replicate(3)));
    placeHere(in);
  }
  if (dimension == 4 || dimension == 11 || dimension == 12) {
    // Cube coordinates: the face-major axis and the two minor ones.
    const int32_t t = newTemporary();
    IrInstruction* cube = make(26);
    setDestination(cube, REGTYPE_R, t, WRITE_MASK_ALL);
    setSource(cube, 1, temp(coordinate, 0x01000202));
    setSource(cube, 2, temp(coordinate, 0x02020001));
    placeHere(cube);
    IrInstruction* reciprocal = make(62);
    setDestination(reciprocal, REGTYPE_R, t, 0x01000101);
    Value zzzz = temp(t, replicate(2));
    zzzz.absolute = true;
    setSource(reciprocal, 1, zzzz);
    placeHere(reciprocal);
    IrInstruction* scale = make(19);
    setDestination(scale, REGTYPE_R, t, 0x01010000);
    setSource(scale, 1, temp(t));
    setSource(scale, 2, temp(t, replicate(2)));
    setLiteral(scale, 3, 1.5f);
    placeHere(scale);
    IrInstruction* move = make(48);
    setDestination(move, REGTYPE_R, coordinate, 0x01000000);
    setSource(move, 1, temp(t, 0x00030001));
    placeHere(move);
  }
  if (flags & 0x800) {
    IrInstruction* in = make(48);
    setDestination(in, REGTYPE_R, coordinate, MASK_W);
    setSource(in, 1, temp(copies[1], replicate(3)));
    placeHere(in);
  }
  const uint32_t irOpcode = (opcode == 94 && (token & (1u << 25))) ? 169 : row->irOpcode;
  IrInstruction* fetch = make(irOpcode);
  fetch->perChannel[4] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(state));
  fetch->perChannel[1] = r;
  setSource(fetch, 1, temp(coordinate));
  if (dimension == 8) fetch->operand(1).selector = withSelectorByte(SWIZZLE_IDENTITY, 2, 1);
  if (flags & 0x4) {
    setSource(fetch, 2, temp(copies[1]));
    setSource(fetch, 3, temp(copies[2]));
    if (fetch->srcCount < 3) fetch->srcCount = 3;
  }
  if (haveArrayIndex) {
    const int slot = fetch->srcCount + 1;
    setSource(fetch, slot, temp(arrayIndex, replicate(2)));
    fetch->srcCount = slot;
  }
  fetch->perChannel[3] = resourceKindWord(r);
  IrInstruction* result = fetch;
  if (out_.resources[r].flag) {
    const int32_t p = newTemporary();
    setDestination(fetch, REGTYPE_R, p, WRITE_MASK_ALL);
    placeHere(fetch);
    IrInstruction* multiply = make(18);
    setDestination(multiply, REGTYPE_R, p, WRITE_MASK_ALL);
    setSource(multiply, 1, temp(p));
    const uint32_t references[4] = {(r << 16) | 20, (r << 16) | 20, (r << 16) | 20, (r << 16) | 20};
    setDriverConstantOperand(*multiply, ctx_, 2, references);
    placeHere(multiply);
    result = make(48);
    setSource(result, 1, temp(p));
    pendingMask_ = WRITE_MASK_ALL;
  }
  instruction_ = result;
  precedence_ = false;
  bindRecipeOperand(STEP_DEST, 0);
  slot_ = 0;
  placeHere(result);
  instruction_ = nullptr;
  pendingSwizzle_ = SWIZZLE_IDENTITY;
  pendingMask_ = WRITE_MASK_ALL;
}

// ---------------------------------------------------------------------------
// The main loop

void Translator::run() {
  loops_ = IrPtrVector::create(ctx_, IR_POOL_PROGRAM);
  ifs_ = IrPtrVector::create(ctx_, IR_POOL_PROGRAM);
  out_.earlyExits = IrPtrVector::create(ctx_, IR_POOL_PROGRAM);
  out_.subroutines = IrPtrVector::create(ctx_, IR_POOL_PROGRAM);
  conditions_ = IrPtrVector::create(ctx_, IR_POOL_PROGRAM);
  frames_ = IrPtrVector::create(ctx_, IR_POOL_PROGRAM);
  out_.resources = static_cast<IlResourceRecord*>(
      ctx_.alloc(IR_POOL_PROGRAM, (target_->resourceLimit() + 1) * sizeof(IlResourceRecord)));
  last_ = program_.entry;
  Block* first = newBlock(0);
  insertBehindLast(first);
  current_ = first;
  preceding_ = IrPtrVector::create(ctx_, IR_POOL_PROGRAM);
  following_ = IrPtrVector::create(ctx_, IR_POOL_PROGRAM);
  importConstants();

  while (reader_.nextInstruction()) {
    const uint32_t opcode = reader_.currentOpcode();
    if (opcode == 82) program_.flags |= 0x80;
    // A barrier in a program whose flags ask for it ends the translation.
    if (opcode == 132 && (program_.flags & (0x20000 | 0x200000))) break;
    const IlOpcodeRecord* record = ilOpcodeRecord(opcode);
    if (record == nullptr) fail(ERROR_UNSUPPORTED);
    checkOperandNumbers();
    preceding_->clear();
    following_->clear();
    switch (record->opcodeClass) {
      case IL_CLASS_NOTHING:
      case IL_CLASS_HAND_WRITTEN:
        if (opcode == 79) break;
        translateHandWritten(opcode, *record);
        break;
      case IL_CLASS_UNSUPPORTED:
      case IL_CLASS_SKIPPED:
      case IL_CLASS_SUB_OPCODE:
        break;
      case IL_CLASS_SINGLE:
        translatePlain(*record, false);
        break;
      case IL_CLASS_RECIPE:
        expandRecipe(ilRecipe(opcode));
        break;
      case IL_CLASS_SPLIT:
        translatePlain(*record, true);
        break;
      default:
        break;
    }
  }

  // Structures still open at the end lost their closers.
  if (!ifs_->empty() || !loops_->empty()) fail(ERROR_UNSUPPORTED);
  declareRequestConstants();
  if (out_.subroutines->empty() && current_->successorIndex(program_.exit) < 0) current_->addEdge(program_.exit);
  program_.flags |= PROGRAM_RAW_NUMBERS;
}

}  // namespace

void translateIl(IrProgram& program, IlReader& reader, const IlTranslatorOptions& options, IlTranslation& out) {
  Translator translator(program, reader, options, out);
  translator.run();
}

}  // namespace il
