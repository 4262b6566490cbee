// Expansion recipes: the word-coded programs by which recipe-expanded IL
// opcodes become IR instructions.
//
// A recipe is an array of signed words: a step kind followed by its
// arguments (none, one, or four for a literal vector), ending with the
// return step. IlTranslator's recipe interpreter runs them; the step kinds
// are listed in RecipeStep. Sub-recipes are chosen by the IL control field
// through the tables below; a control value without an entry has no
// recipe, and the translator refuses it.
#pragma once

#include <cstdint>

namespace zel::il {

enum RecipeStep : int32_t {
    STEP_NOTHING = 1,
    STEP_DEST_ROW0 = 2,  // 2-5: destination rows 0-3, written directly
    STEP_DEST = 6,       // the destination (row 0); as a source, reads it
    STEP_SRC0 = 7,
    STEP_SRC0_COPY = 8,  // source 0; a constant is copied into a temporary first
    STEP_SRC0_ROW1 = 9,  // 9-11: source 0 rows 1-3
    STEP_SRC1 = 12,      // 12-15: source 1 rows 0-3
    STEP_SRC2 = 16,
    STEP_SRC3 = 17,
    STEP_SRC0_ALT = 20,
    STEP_ABS = 21,
    STEP_CALL_BY_CONTROL_A = 23,  // 23-25: sub-recipe by control field
    STEP_BREAK = 26,
    STEP_BREAK_DISPATCH = 28,
    STEP_SWIZZLE = 35,
    STEP_MASK = 36,
    STEP_CALL_COMPARE_SELECT = 37,
    STEP_BIASED_SOURCE = 38,
    STEP_CONTINUE = 40,
    STEP_ELSE_CONDITION = 42,
    STEP_ELSE_BRANCH = 43,
    STEP_END_CONDITION = 44,
    STEP_ENDIF = 45,
    STEP_RETURN = 46,
    STEP_SAMPLE = 48,
    STEP_LITERAL_VECTOR = 52,
    STEP_CONDITION = 53,
    STEP_IF = 54,
    STEP_KN0 = 56,
    STEP_ENDLOOP = 57,
    STEP_LOOP = 58,
    STEP_NEW_INSTRUCTION = 59,
    STEP_PRECEDENCE = 60,
    STEP_SATURATE = 62,
    STEP_NEGATE = 65,
    STEP_LITERAL = 70,
    STEP_CALL_SHARED = 71,  // 71-77: entry (step - 71) * 4 + control
    STEP_CALL_BY_LOW_BITS = 78,
    STEP_CALL_BY_BIT0 = 79,
    STEP_CALL_VARIANT = 82,
    STEP_RESOURCE = 85,
    STEP_UNIT = 86,
    STEP_MARK_REGISTER = 88,
    STEP_KEEP = 89,
    STEP_TEMP0 = 90,  // 90-98: temporaries T0-T8
    STEP_IF_NOT = 101,
    STEP_ERROR = 111,
    STEP_WORD5 = 116,
};

// The recipe of a recipe-expanded opcode (class 6); null when it has none.
const int32_t* ilRecipe(uint32_t opcode);
// Sub-recipe tables; null for an index without a recipe.
const int32_t* ilRecipeByControl(int32_t step, uint32_t control);  // steps 23-25
const int32_t* ilSharedRecipe(uint32_t index);                     // steps 71-77, 0-27
const int32_t* ilLowBitsRecipe(uint32_t index);                    // step 78, 0-3
const int32_t* ilCompareSelectRecipe(uint32_t index);              // step 37, 0-5
const int32_t* ilBit0Recipe(uint32_t index);                       // step 79, 0-1
const int32_t* ilVariantRecipe(uint32_t index);                    // step 82, 0-5
const int32_t* ilBreakRecipe();                                    // break dispatch

}  // namespace zel::il
